## -*- texinfo -*-
## @deftypefn  {} {[@var{je}, @var{jj}, @var{perfs}, @var{counts}] =} netjac_evaluate (@var{params}, [], [], @var{inputData}, [], [], @var{targets}, @var{errorWeights}, @var{masks}, @var{numSamples}, @var{numTimeSteps}, @var{numMasks}, @var{description}, @var{workspace}, @var{blockSize})
## @deftypefnx {} {[@dots{}] =} netjac_evaluate (@dots{}, @var{blockSize}, @var{options})
## @deftypefnx {} {[@dots{}] =} netjac_evaluate (@dots{}, @var{blockSize}, @var{name}, @var{value}, @dots{})
## Evaluate a layered network for its Gauss-Newton sums on several threads, with the shapes of the data checked.
##
## The inputs and outputs are those of @code{netjac} (see @code{help netjac}), and so are the
## results, to rounding; the call is evaluated for speed as the structure @var{options}
## (input 16) asks.  The shapes of @var{inputData}, @var{targets}, @var{errorWeights} and
## @var{masks} are checked against the description (error @qcode{"netjac:shape"}, naming the
## shape needed); a cell, a structure or text in their place is refused as a type
## (@qcode{"netjac:argumentClass"}).
##
## @var{inputData} holds the inputs as the network reads them: the module has no input
## processing.  For a network whose inputs have processing steps (@code{net.inputSteps}, as
## every network of @code{netjac_train} by default), data in data units go through
## @code{netjac_process_inputs} first:
## @code{netjac_evaluate (p, [], [], netjac_process_inputs (net, x), @dots{})}.
##
## @var{options} is the structure that @code{netjac_simulate} takes as well, or its fields as
## name/value pairs after the fifteen inputs (after a structure, or alone:
## @code{netjac_evaluate (@dots{}, blockSize, "threads", 4)}); every field is optional, an
## empty value is the default, and @var{options} @code{[]} keeps every default:
##
## @table @code
## @item threads
## threads to evaluate on; 0 (the default) as many as the work keeps busy, 1 the calling
## thread.
##
## @item symmetric
## true (the default): accumulate one triangle of @var{jj} and mirror it (both are returned).
##
## @item memoryBudget
## bytes the call may allocate for its workspaces; 0 (the default) uses @var{workspace} and
## @var{blockSize} as given.  Above 0 the call sizes its own workspace (@var{workspace} is not
## read: pass @code{[]}).  In the normal layout it picks the block size as well
## (@var{blockSize} is not read: pass @code{[]}); in the ring layout
## (@code{net.inputLayout} is @qcode{"ring"}) the blocks are part of the data's layout, so
## @var{blockSize} is read and kept as given.
##
## @item feedback
## @code{netjac_simulate}'s closed loop: checked, and not used here.
##
## @item horizon
## @code{netjac_simulate}'s forecast past the data: checked, and not used here.
## @end table
##
## Unknown fields and bad values raise @qcode{"netjac:options"}; every message starts with
## the function's name.
##
## @example
## @group
## net = netjac_network (definition);
## opts = struct ("threads", 0, "memoryBudget", 256 * 2^20);
## [je, jj, perfs, counts] = netjac_evaluate (net.params, [], [], x, [], [], t, [], ...
##     ones (size (t)), numSamples, 1, 1, net.description, [], [], opts);
## step = (jj + mu * eye (net.numParams)) \ je;
## @end group
## @end example
## @seealso{netjac, netjac_simulate, netjac_workspace_size, netjac_network, netjac_process_inputs, netjac_train}
## @end deftypefn

function varargout = netjac_evaluate (varargin)
  if (nargin >= 1 && isnumeric (varargin{1}) && ndims (varargin{1}) == 2
      && rows (varargin{1}) > 1 && columns (varargin{1}) > 1)
    error ("netjac:params", ["netjac_evaluate: input 1 (params) is %d x %d, the parameters " ...
           "of an ensemble of %d networks; evaluate one member, params(:, k), or run the " ...
           "members' mean with netjac_simulate"], rows (varargin{1}), columns (varargin{1}), ...
           columns (varargin{1}));
  endif
  if (nargin > 16 || (nargin == 16 && ischar (varargin{16})))   # name/value pairs
    varargin = [varargin(1:15), {__netjac_options__("netjac_evaluate", 16, varargin(16:end))}];
  endif
  [varargout{1:max (nargout, 1)}] = __netjac_evaluate__ (varargin{:});
endfunction

%!shared net, in, ref
%! net = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"out\", \"size\": 2, \"transfer\": \"Linear\"}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\", \"delays\": [0, 1]}," ...
%!   "{\"from\": \"h\", \"to\": \"out\"}], \"outputs\": [{\"layer\": \"out\"}]}"], [], 3);
%! Q = 9;  T = 2;
%! x = sin ((1:2)' * (1:(net.delayStates + T) * Q) * 0.37);
%! t = cos ((1:2)' * (1:T * Q) * 0.21);
%! ws = zeros (netjac_workspace_size (net.description, 4), 1);
%! in = {net.params, [], [], x, [], [], t, [], ones(2, T * Q), Q, T, 1, net.description, ws, 4};
%! ref = cell (1, 4);
%! [ref{:}] = netjac (in{:});

## Every option gives netjac's sums to rounding, netjac_simulate's options too.
%!test
%! for o = {[], struct(), struct("threads", 3), struct("symmetric", false), ...
%!          struct("memoryBudget", 2^20, "threads", 2), struct("feedback", [1 2]), ...
%!          struct("horizon", 3)}
%!   got = cell (1, 4);
%!   call = in;
%!   if (isstruct (o{1}) && isfield (o{1}, "memoryBudget"))
%!     call(14:15) = {[], []};
%!   endif
%!   [got{:}] = netjac_evaluate (call{:}, o{1});
%!   for s = 1:4
%!     assert (got{s}, ref{s}, -1e-12);
%!   endfor
%! endfor

## je is half the gradient of the sum of squared errors.
%!test
%! h = 1e-6;
%! g = zeros (net.numParams, 1);
%! for i = 1:net.numParams
%!   p = in;  m = in;
%!   p{1}(i) += h;  m{1}(i) -= h;
%!   g(i) = (nthargout (3, @netjac_evaluate, p{:}) - nthargout (3, @netjac_evaluate, m{:})) / (2 * h);
%! endfor
%! assert (2 * ref{1}, g, 1e-6 * norm (g));

%!error <netjac_evaluate: options has an unknown field "thread"> netjac_evaluate (in{:}, struct ("thread", 1))
%!error <netjac_evaluate: options.threads is -1> netjac_evaluate (in{:}, struct ("threads", -1))
%!error <netjac_evaluate: options.symmetric must be true or false> netjac_evaluate (in{:}, struct ("symmetric", 2))
%!error <netjac_evaluate: input 16 \(options\) must be a scalar structure> netjac_evaluate (in{:}, 5)
%!error <netjac_evaluate: input 4 \(inputData\) must be a real double array; it is of class cell> netjac_evaluate (in{1:3}, num2cell (in{4}), in{5:end})
%!error <netjac_evaluate: input 7 \(targets\) must be a real double array; it is of class struct> netjac_evaluate (in{1:6}, struct ("t", in{7}), in{8:end})
%!error <netjac_evaluate: input 4 \(inputData\) is 27 x 2; the description needs 2 x 27 .*transposed> netjac_evaluate (in{1:3}, in{4}.', in{5:end})
%!error <netjac_evaluate: input 17 must be an option name \(text\) followed by its value> netjac_evaluate (in{:}, struct (), 1)
%!error <netjac_evaluate: 5 outputs requested> [a, b, c, d, e] = netjac_evaluate (in{:})
%!error <netjac_evaluate: a memory budget of 8 bytes holds no workspace> netjac_evaluate (in{1:13}, [], [], struct ("memoryBudget", 8))

%!demo
%! ## A few Levenberg-Marquardt steps for a tanh network that follows sin (1.5 x).
%! net = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 1}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 4, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"], [], 7);
%! x = linspace (-2, 2, 41);  t = sin (1.5 * x);  Q = numel (x);
%! opts = struct ("memoryBudget", 64 * 2^20);
%! f = @(p) netjac_evaluate (p, [], [], x, [], [], t, [], ones (1, Q), Q, 1, 1, ...
%!                           net.description, [], [], opts);
%! p = net.params;  mu = 1e-3;
%! [je, jj, perf] = f (p);
%! for k = 1:15
%!   candidate = p - (jj + mu * eye (numel (p))) \ je;
%!   [cje, cjj, cperf] = f (candidate);
%!   if (cperf < perf)
%!     p = candidate;  je = cje;  jj = cjj;  perf = cperf;  mu /= 10;
%!   else
%!     mu *= 10;
%!   endif
%!   printf ("step %2d: MSE %.3e\n", k, perf / Q);
%! endfor
