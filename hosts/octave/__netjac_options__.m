## -*- texinfo -*-
## @deftypefn {} {@var{options} =} __netjac_options__ (@var{fname}, @var{first}, @var{args})
## The options of a netjac function as one structure, from what follows its positional inputs
## (@var{args}, a cell, the first of them input @var{first}): a structure (or @code{[]}), a
## structure followed by name/value pairs, or the pairs alone, as Octave's own functions take
## them.  A later pair overrides a field of the structure.  The function's own checks then
## refuse unknown names and bad values.
## @end deftypefn

function options = __netjac_options__ (fname, first, args)
  options = [];
  k = 1;
  if (numel (args) >= 1 && ! ischar (args{1}))
    options = args{1};
    k = 2;
  endif
  pairs = args(k:end);
  if (isempty (pairs))
    return;
  endif
  if (isempty (options))
    options = struct ();
  elseif (! (isstruct (options) && isscalar (options)))
    error ("netjac:options", ["%s: input %d (options) must be a scalar structure or [] " ...
           "when name/value pairs follow it"], fname, first);
  endif
  for j = 1:2:numel (pairs)
    name = pairs{j};
    at = first + k + j - 2;   # the input number of the name
    if (! (ischar (name) && rows (name) == 1))
      error ("netjac:options", ["%s: input %d must be an option name (text) followed by " ...
             "its value"], fname, at);
    endif
    if (! isvarname (name))
      error ("netjac:options", "%s: \"%s\" (input %d) is not an option name", fname, name, at);
    endif
    if (j == numel (pairs))
      error ("netjac:options", "%s: the option \"%s\" (input %d) has no value after it", ...
             fname, name, at);
    endif
    options.(name) = pairs{j + 1};
  endfor
endfunction

%!assert (__netjac_options__ ("f", 4, {}), [])
%!assert (__netjac_options__ ("f", 4, {struct("a", 1)}), struct ("a", 1))
%!assert (__netjac_options__ ("f", 4, {"a", 1, "b", "x"}), struct ("a", 1, "b", "x"))
%!assert (__netjac_options__ ("f", 4, {struct("a", 1, "b", 2), "a", 3}), struct ("a", 3, "b", 2))
%!assert (__netjac_options__ ("f", 4, {[], "a", 3}), struct ("a", 3))
%!error <f: the option "b" \(input 6\) has no value after it> __netjac_options__ ("f", 4, {"a", 1, "b"})
%!error <f: input 6 must be an option name> __netjac_options__ ("f", 4, {"a", 1, 3, 4})
%!error <f: "no name" \(input 4\) is not an option name> __netjac_options__ ("f", 4, {"no name", 1})
%!error <f: input 4 \(options\) must be a scalar structure> __netjac_options__ ("f", 4, {3, "a", 1})
