## -*- texinfo -*-
## @deftypefn  {} {} netjac_save (@var{net}, @var{file})
## @deftypefnx {} {} netjac_save (@var{net}, @var{file}, "feedback", @var{input})
## Write a trained network to @var{file} in the trained network file format that the
## @command{netjac} command (@code{netjac eval}, @code{netjac simulate}, and training on from
## it), the Python package and @code{netjac_network} read.
##
## @var{net} is what @code{netjac_train} or @code{netjac_network} returns: the file holds its
## definition with the fitted steps written out and its parameters, one list per member of an
## ensemble, to the bit.  @code{"feedback"} names the input fed by past targets (the command's
## @code{--feedback}; by default @code{net.feedback}, which a file read by @code{netjac_network}
## keeps), so that @code{netjac simulate FILE --closed-loop} and @code{netjac_predict (net, x,
## "closedLoop", true)} know which input to feed back.  The file is written as the command
## writes its files: whole or not at all (a temporary file beside it renamed over it), only
## over a regular file (never a symbolic link, a folder, a FIFO or a device), whose
## permissions it keeps; a failure raises @qcode{"netjac:file"}.
##
## @example
## @group
## net = netjac_train ("my-network.json", x, t, "epochs", 50);
## netjac_save (net, "trained.json");
## again = netjac_network ("trained.json");      # the same network and parameters
## @end group
## @end example
## @seealso{netjac_network, netjac_train, netjac_predict}
## @end deftypefn

function netjac_save (net, file, varargin)
  if (nargin < 2)
    error ("netjac:argumentCount", ["netjac_save: %s given; netjac_save takes the " ...
           "network, the file name and options"], __netjac_counted__ (nargin, "input"));
  endif
  if (! (isstruct (net) && isscalar (net) && isfield (net, "definition") ...
         && isfield (net, "params")))
    error ("netjac:argumentClass", ["netjac_save: input 1 (net) must be a network " ...
           "structure of netjac_network or netjac_train"]);
  endif
  if (! (ischar (file) && rows (file) == 1))
    error ("netjac:argumentClass", "netjac_save: input 2 (file) must be a file name");
  endif
  options = __netjac_options__ ("netjac_save", 3, varargin);
  feedback = "";
  if (isfield (net, "feedback"))
    feedback = net.feedback;
  endif
  if (! isempty (options))
    for [value, name] = options
      if (! strcmp (name, "feedback"))
        error ("netjac:options", ["netjac_save: options has an unknown field \"%s\"; the " ...
               "fields are feedback"], name);
      endif
      if (! (isempty (value) || (ischar (value) && rows (value) == 1)))
        error ("netjac:options", ["netjac_save: options.feedback must be the name of an " ...
               "input (%s)"], strjoin (cellstr (net.inputNames), ", "));
      endif
      feedback = value;
    endfor
  endif
  difference = 0;
  if (isfield (net, "difference"))
    difference = net.difference;
  endif
  __netjac_saved__ (net.definition, net.params, feedback, file, difference);
endfunction

## The file reads back as the same network, to the bit, and the command reads it.
%!test
%! json = ["{\"inputs\": [{\"name\": \"x\", \"size\": 1}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"];
%! x = linspace (-1, 1, 20) * 7 + 3;
%! net = netjac_train (json, x, sin (x), "epochs", 4, "ensemble", 2);
%! file = [tempname() ".json"];
%! unwind_protect
%!   netjac_save (net, file);
%!   again = netjac_network (file);
%!   assert (again.params, net.params);
%!   assert (isequal (again.description, net.description));
%!   assert (netjac_predict (again, x), netjac_predict (net, x));
%!   ## A symbolic link at the path is refused, not replaced.
%!   link = [tempname() ".json"];
%!   symlink (file, link);
%!   try
%!     netjac_save (net, link);
%!     error ("a symbolic link was replaced");
%!   catch err
%!     assert (err.identifier, "netjac:file");
%!   end_try_catch
%!   assert (S_ISLNK (lstat (link).mode));
%!   unlink (link);
%! unwind_protect_cleanup
%!   unlink (file);
%! end_unwind_protect

%!error <netjac_save: input 1 \(net\)> netjac_save (5, "a.json")
%!error <netjac_save: input 2 \(file\) must be a file name> netjac_save (netjac_network ("{\"inputs\": [{\"name\": \"x\", \"size\": 1}], \"layers\": [{\"name\": \"y\", \"size\": 1}], \"weights\": [{\"from\": \"x\", \"to\": \"y\"}], \"outputs\": [{\"layer\": \"y\"}]}"), 3)
%!error <netjac_save: .*/nonexistent/folder/a.json> netjac_save (netjac_network ("{\"inputs\": [{\"name\": \"x\", \"size\": 1}], \"layers\": [{\"name\": \"y\", \"size\": 1}], \"weights\": [{\"from\": \"x\", \"to\": \"y\"}], \"outputs\": [{\"layer\": \"y\"}]}"), "/nonexistent/folder/a.json")
