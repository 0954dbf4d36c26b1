## -*- texinfo -*-
## @deftypefn {} {@var{err} =} netjac_assert_error (@var{name}, @var{f}, @var{id}, @var{words})
## Calls @code{@var{f} ()} and asserts that it raises an error with identifier @var{id} whose
## message contains @var{words} (a string, or a cell of strings that must all be there).
## @var{name} heads the failure messages; the error is returned for further checks.
## @end deftypefn
function err = netjac_assert_error (name, f, id, words)
  if (ischar (words))
    words = {words};
  endif
  try
    f ();
  catch err
    assert (strcmp (err.identifier, id), "%s: identifier %s, expected %s (%s)", name, ...
            err.identifier, id, err.message);
    for w = words
      assert (! isempty (strfind (err.message, w{1})), "%s: message '%s' lacks '%s'", ...
              name, err.message, w{1});
    endfor
    return;
  end_try_catch
  error ("netjac:test", "%s: the call succeeded", name);
endfunction
