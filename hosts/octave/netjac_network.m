## -*- texinfo -*-
## @deftypefn  {} {@var{net} =} netjac_network (@var{definition})
## @deftypefnx {} {@var{net} =} netjac_network (@var{definition}, @var{targets})
## @deftypefnx {} {@var{net} =} netjac_network (@var{definition}, @var{targets}, @var{seed})
## Build a network from its JSON definition, given as a file name or as the JSON text itself.
##
## @var{targets} (outputRows x numTimeSteps * numSamples, the layout of netjac's targets) is
## needed only when a processing step is fitted to the data; pass @code{[]} otherwise.  @var{seed} (default 1)
## seeds the initial parameters.
##
## A trained network file of the @command{netjac} command (@code{netjac train --save}) gives its
## definition, with its fitted steps, and its trained parameters: @code{params} is numParams x K,
## one column per member of an ensemble (K is 1 for one network), and @var{seed} is not used.
##
## @var{net} has the fields @code{description} (the structure netjac takes), @code{params}
## (initial parameters), @code{numParams}, @code{inputRows}, @code{outputRows},
## @code{delayStates}, @code{inputLayout}, @code{errorWeightsSize}, @code{inputNames},
## @code{layerNames}, @code{paramBlocks} (one element per weight matrix or bias vector, with its
## 0-based @code{offset} in @code{params}), @code{dataInputRows} (the rows of the inputs as the
## data gives them, before their processing steps), @code{inputSteps} (true when an input has
## steps: then its data go through @code{netjac_process_inputs} before @code{netjac_evaluate}
## and @code{netjac_simulate}, which read the inputs as the network does) and
## @code{definition} (the definition with fitted steps written out) and @code{feedback} (the
## input fed by past targets of a trained file, @code{netjac train --feedback}; @qcode{""} for
## none) and @code{difference} (the lag of a file trained on its targets' changes,
## @code{netjac train --difference}; 0 for none, see @code{netjac_predict}).  The workspace size for a block size is
## @code{netjac_workspace_size (net.description, blockSize)}.
##
## A bad definition raises the error @qcode{"netjac:definition"}, whose message names the field;
## wrong inputs raise @qcode{"netjac:argumentCount"} or @qcode{"netjac:argumentClass"}.  Every
## message starts with the function's name.
##
## @example
## @group
## net = netjac_network ("my-network.json");          # or the JSON text itself
## ws = zeros (netjac_workspace_size (net.description, 64), 1);
## @end group
## @end example
## @seealso{netjac, netjac_evaluate, netjac_simulate, netjac_train, netjac_process_inputs, netjac_workspace_size}
## @end deftypefn

function varargout = netjac_network (varargin)
  ## varargin and varargout, so that wrong counts raise netjac:argumentCount.
  if (nargin < 1 || nargin > 3)
    error ("netjac:argumentCount", ...
           "netjac_network: %s given; netjac_network takes 1 to 3 (definition, targets, seed)", __netjac_counted__ (nargin, "input"));
  endif
  if (nargout > 1)
    error ("netjac:argumentCount", "netjac_network: %d outputs requested; netjac_network returns 1 (net)", ...
           nargout);
  endif
  definition = varargin{1};
  targets = [];
  seed = 1;
  if (nargin >= 2)
    targets = varargin{2};
  endif
  if (nargin >= 3)
    seed = varargin{3};
  endif
  text = __netjac_definition_text__ (definition, "netjac_network");
  params = [];
  feedback = "";
  difference = 0;
  if (! isempty (strfind (text, "\"format\"")))
    [text, params, feedback, difference] = __netjac_trained__ (text);
  endif
  net = __netjac_build__ (text, targets, seed);
  if (! isempty (params))
    net.params = params;
  endif
  net.feedback = feedback;
  net.difference = difference;
  varargout{1} = net;
endfunction

%!shared json
%! json = ["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\", \"delays\": [0, 2]}, {\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"];

## The layout facts of the definition; a file gives the same description; the seed picks
## the parameters.
%!test
%! net = netjac_network (json);
%! assert ([net.numParams, net.inputRows, net.outputRows, net.delayStates], [2*3*2 + 3 + 3 + 1, 2, 1, 2]);
%! assert (net.inputLayout, "normal");
%! assert ([net.dataInputRows, net.inputSteps], [2, false]);
%! assert (isa (net.description.long, "int64"));
%! assert ({net.paramBlocks.name}, {"weight x->h", "bias h", "weight h->y", "bias y"});
%! assert ([net.paramBlocks.offset], cumsum ([0, net.paramBlocks(1:end-1).count]));
%! file = [tempname() ".json"];
%! unwind_protect
%!   fid = fopen (file, "w");  fputs (fid, json);  fclose (fid);
%!   again = netjac_network (file, [], 1);
%! unwind_protect_cleanup
%!   delete (file);
%! end_unwind_protect
%! assert (isequal (again.description, net.description) && isequal (again.params, net.params));
%! assert (! isequal (netjac_network (json, [], 2).params, net.params));

## A trained network file of the command: its definition, and its parameters as one column
## per member; a member of the wrong length is refused by its index.
%!test
%! n = netjac_network (json).numParams;
%! one = sprintf ("%g, ", 1:n)(1:end-2);
%! two = sprintf ("%g, ", -(1:n))(1:end-2);
%! trained = @(params) sprintf (["{\"format\": \"netjac trained network\", " ...
%!                               "\"definition\": %s, \"params\": %s}"], json, params);
%! net = netjac_network (trained (["[" one "]"]), [], 7);
%! assert (net.params, (1:n)');
%! assert (isequal (net.description, netjac_network (json).description));
%! net = netjac_network (trained (["[[" one "], [" two "]]"]));
%! assert (net.params, [(1:n)', -(1:n)']);
%!error <netjac_network: params\[1\] holds 2 parameters, the network has 19> ...
%! netjac_network (sprintf (["{\"format\": \"netjac trained network\", \"definition\": %s, " ...
%!                           "\"params\": [[%s], [1, 2]]}"], json, sprintf ("%g, ", 1:19)(1:end-2)))
%!error <netjac_network: a trained network needs "definition" and "params"> ...
%! netjac_network ("{\"format\": \"netjac trained network\", \"params\": [1]}")

%!error <netjac_network: 0 inputs given> netjac_network ()
%!error <netjac_network: 4 inputs given> netjac_network (json, [], 1, 2)
%!error <netjac_network: 2 outputs requested> [a, b] = netjac_network (json)
%!error <netjac_network: input 1 \(definition\) must be a file name> netjac_network (5)
%!error <netjac_network: input 2 \(targets\) must be a real double matrix> netjac_network (json, "x")
%!error <netjac_network: input 3 \(seed\) must be a whole number> netjac_network (json, [], 1.5)
%!error <netjac_network: no such definition file: nowhere.json> netjac_network ("nowhere.json")
%!error <netjac_network: .*layers\[0\]\.transfer> netjac_network (strrep (json, "HyperbolicTangent", "Nope"))

%!demo
%! ## The parameter blocks of a small network and where each sits in net.params.
%! net = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"]);
%! for b = net.paramBlocks'
%!   printf ("%-12s params(%d:%d), %d x %d\n", b.name, b.offset + 1, b.offset + b.count, ...
%!           b.rows, b.columns);
%! endfor
