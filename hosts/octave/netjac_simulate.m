## -*- texinfo -*-
## @deftypefn  {} {@var{y} =} netjac_simulate (@var{params}, [], [], @var{inputData}, [], [], [], [], [], @var{numSamples}, @var{numTimeSteps}, [], @var{description}, @var{workspace}, @var{blockSize})
## @deftypefnx {} {[@var{y}, @var{perfs}, @var{counts}] =} netjac_simulate (@var{params}, [], [], @var{inputData}, [], [], @var{targets}, @var{errorWeights}, @var{masks}, @var{numSamples}, @var{numTimeSteps}, @var{numMasks}, @var{description}, @var{workspace}, @var{blockSize})
## @deftypefnx {} {[@dots{}] =} netjac_simulate (@dots{}, @var{blockSize}, @var{options})
## @deftypefnx {} {[@dots{}] =} netjac_simulate (@dots{}, @var{blockSize}, @var{name}, @var{value}, @dots{})
## @deftypefnx {} {[@var{y}, @var{perfs}, @var{counts}, @var{spread}] =} netjac_simulate (@dots{})
## Run a layered network, or an ensemble of networks, forward and return its outputs, in open or
## closed loop.
##
## @var{y} is outputRows x numTimeSteps * numSamples in the layout of the targets (time step t
## and sample q in column (t - 1) * numSamples + q), without errors or a Jacobian.  The inputs
## are those of @code{netjac_evaluate}; @var{targets}, @var{errorWeights}, @var{masks} and
## @var{numMasks} are read only when @var{perfs} and @var{counts} are asked for: then they are
## the masked sums of squared errors of @var{y} against the targets and their counts
## (1 x numMasks), as @code{netjac_evaluate} forms them.  The shapes of the arrays read are
## checked as by @code{netjac_evaluate}.
##
## @var{inputData} holds the inputs as the network reads them: the module has no input
## processing.  For a network whose inputs have processing steps (@code{net.inputSteps}, as
## every network of @code{netjac_train} by default), data in data units go through
## @code{netjac_process_inputs} first (the example below).  In a closed loop a fed-back input
## takes the output's own steps, so its later slots, filled from the network, need none.
##
## @var{options} (input 16; @code{[]} or no options: the defaults) is the structure that
## @code{netjac_evaluate} takes, or its fields as name/value pairs (after a structure, or
## alone); for a trained network, @code{netjac_predict} does the input steps, the feedback
## links and the ensemble for the caller:
##
## @table @code
## @item threads
## threads to run on; 0 (the default) chooses from the work, 1 is the calling thread.
##
## @item memoryBudget
## bytes the call may allocate for its workspaces; then @var{workspace} is not read, nor, in
## the normal layout, @var{blockSize} (pass @code{[]}); the ring layout reads @var{blockSize}
## as given, as @code{netjac_evaluate} does.
##
## @item feedback
## closed loop: a matrix with one row [@var{input}, @var{layer}] per fed-back network input,
## both counted from 1 (@var{input} in input order, as @code{net.inputNames}; @var{layer} the
## layer of the output it receives, as @code{net.layerNames}).  At every time step the
## output's values go into that input's rows of the current time slot, so later time steps
## read the network's own outputs through their delays (1 or more) instead of data; the first
## delayStates slots of @var{inputData} are the history, and the input's rows of the later
## slots are not read.  @var{inputData} itself is not changed.  Empty: open loop.  A third
## column, 0 or 1, feeds the layer's own values (before the output's processing steps) where
## it is 1: the form for an input that takes the output's steps; @code{netjac_feedback (net,
## [@var{input}, @var{layer}])} gives the rows for a network, and refuses a loop whose units
## would not match.
##
## @item horizon
## a forecast past the data: with @code{feedback}, continue @var{horizon} time steps after the
## last of the @var{numTimeSteps} steps of the history, in closed loop from the last
## delayStates slots of the history.  @var{inputData} is then inputRows x (delayStates +
## numTimeSteps + @var{horizon}) * numSamples: the history, then one slot per forecast step
## holding the inputs that are not fed back (the fed-back rows of those slots are not read);
## when every input is fed back, the history alone will do.  @var{y} is outputRows x
## @var{horizon} * numSamples, the forecast in the units of the targets; @var{perfs} and
## @var{counts} are not available (a forecast has no targets): ask for @var{y} alone, or for
## four outputs, @code{[y, ~, ~, spread]}, which gives @var{perfs} and @var{counts} as @code{[]}
## and an ensemble's spread.  Missing forecast inputs are
## refused (@qcode{"netjac:shape"}); 0 or empty: no forecast.
##
## @item symmetric
## @code{netjac_evaluate}'s product: checked, and not used here.
## @end table
##
## @var{params} of numParams x K (K > 1, as @code{netjac_train} returns for
## @code{options.ensemble} K) are an ensemble, one member per column: every member runs as one
## network would (a closed loop on its own outputs), @var{y} is the members' mean, @var{perfs}
## and @var{counts} are the sums of that mean against the targets (without error weights,
## which an ensemble refuses), and @var{spread} is the members' standard deviation about
## their mean (outputRows x numTimeSteps * numSamples; zeros for one network).
##
## A closed loop that cannot run as asked raises @qcode{"netjac:feedback"}, whose message
## counts links, inputs and layers from 1; other failures raise the errors of
## @code{netjac_evaluate}.  Every message starts with the function's name.
##
## @example
## @group
## y = netjac_simulate (net.params, [], [], netjac_process_inputs (net, x), [], [], [], ...
##                      [], [], Q, T, [], net.description, [], [], ...
##                      struct ("memoryBudget", 2^26));
## ## 12 steps past the history x (T time steps), the outside inputs of those steps in xf:
## opts = struct ("feedback", netjac_feedback (net, [2 2]), "horizon", 12, ...
##                "memoryBudget", 2^26);
## f = netjac_simulate (net.params, [], [], netjac_process_inputs (net, [x, xf]), [], [], ...
##                      [], [], [], Q, T, [], net.description, [], [], opts);
## @end group
## @end example
## @seealso{netjac_evaluate, netjac_network, netjac_process_inputs, netjac_feedback, netjac_train}
## @end deftypefn

function varargout = netjac_simulate (varargin)
  if (nargout > 4)
    error ("netjac:argumentCount", ...
           "netjac_simulate: %d outputs requested; netjac_simulate returns 4 (y, perfs, counts, spread)", ...
           nargout);
  endif
  if (nargin > 16 || (nargin == 16 && ischar (varargin{16})))   # name/value pairs
    varargin = [varargin(1:15), {__netjac_options__("netjac_simulate", 16, varargin(16:end))}];
  endif
  params = [];
  if (nargin >= 1)
    params = varargin{1};
  endif
  ## A forecast has no targets: its perfs and counts are [], and only y and the spread are
  ## computed (the compiled part refuses 2 or 3 outputs).
  forecast = nargout == 4 && forecasts (varargin);
  if (isnumeric (params) && ndims (params) == 2 && rows (params) > 1 && columns (params) > 1)
    [varargout{1:max (nargout, 1)}] = members (nargout, forecast, varargin{:});
    return;
  endif
  [varargout{1:min (max (nargout, 1), 3 - 2 * forecast)}] = __netjac_simulate__ (varargin{:});
  if (nargout == 4)
    varargout{4} = zeros (size (varargout{1}));
    if (forecast)
      varargout(2:3) = {[], []};
    endif
  endif
endfunction

## Whether the options (input 16) ask for a forecast past the data.
function yes = forecasts (args)
  yes = numel (args) >= 16 && isstruct (args{16}) && isfield (args{16}, "horizon") ...
        && isnumeric (args{16}.horizon) && isscalar (args{16}.horizon) && args{16}.horizon > 0;
endfunction

## An ensemble, one member per column of params: each member's outputs (with the shape
## checks of perfs when they are asked for), then their mean, spread and sums by the
## trainer's rule.
function varargout = members (n, forecast, varargin)
  params = varargin{1};
  K = columns (params);
  if (forecast)
    outputs = cell (1, K);
    for k = 1:K
      outputs{k} = __netjac_simulate__ (params(:, k), varargin{2:end});
    endfor
    [y, spread] = __netjac_members__ (outputs);
    varargout = {y, [], [], spread};
    return;
  endif
  if (n > 1 && numel (varargin) >= 8 && ! isempty (varargin{8}))
    error ("netjac:argumentClass", ["netjac_simulate: the perfs of an ensemble's mean " ...
           "are not weighted: input 8 (errorWeights) must be [] for an ensemble"]);
  endif
  outputs = cell (1, K);
  for k = 1:K
    if (n > 1)
      [outputs{k}, ~, ~] = __netjac_simulate__ (params(:, k), varargin{2:end});
    else
      outputs{k} = __netjac_simulate__ (params(:, k), varargin{2:end});
    endif
  endfor
  if (n > 1)
    [y, spread, perfs, counts] = __netjac_members__ (outputs, varargin{7}, varargin{9}, ...
                                                     varargin{12});
    varargout = {y, perfs, counts, spread}(1:n);
  else
    varargout{1} = __netjac_members__ (outputs);
  endif
endfunction

%!shared net, in, y
%! net = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"out\", \"size\": 2, \"transfer\": \"Linear\"}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"out\"}]," ...
%!   "\"outputs\": [{\"layer\": \"out\"}]}"], [], 3);
%! Q = 7;
%! x = [sin(1:Q); cos(0.5 * (1:Q))];
%! t = [0.3 * (1:Q) - 1; cos(1:Q)];
%! ws = zeros (netjac_workspace_size (net.description, 3), 1);
%! in = {net.params, [], [], x, [], [], t, [], ones(2, Q), Q, 1, 1, net.description, ws, 3};
%! y = netjac_simulate (in{:});

## The outputs by the formula W2 * tanh (W1 * x + b1) + b2, with every option.
%!test
%! block = @(k) reshape (net.params(net.paramBlocks(k).offset + (1:net.paramBlocks(k).count)), ...
%!                       net.paramBlocks(k).rows, net.paramBlocks(k).columns);
%! expected = block (3) * tanh (block (1) * in{4} + block (2)) + block (4);
%! assert (y, expected, 1e-13);
%! for o = {struct("threads", 3), struct("memoryBudget", 2^20), struct("symmetric", false), []}
%!   assert (netjac_simulate (in{:}, o{1}), y, 1e-15);
%! endfor

## perfs and counts are those of netjac_evaluate, bit for bit.
%!test
%! [y2, perfs, counts] = netjac_simulate (in{:});
%! [~, ~, eperfs, ecounts] = netjac_evaluate (in{:});
%! assert (y2, y);
%! assert ([perfs; counts], [eperfs; ecounts]);
%! assert (perfs, sumsq ((in{7} - y)(:)), -1e-13);

%!error <netjac_simulate: options has an unknown field "feedbacks"> netjac_simulate (in{:}, struct ("feedbacks", [1 2]))
%!error <netjac_simulate: options.feedback must be a matrix of two columns> netjac_simulate (in{:}, struct ("feedback", 2))
%!error <netjac_simulate: options.feedback\(1, 1\) is 0; inputs and layers are counted from 1> netjac_simulate (in{:}, struct ("feedback", [0 2]))
%!error <netjac_simulate: feedback 1: layer 1 is not a network output> netjac_simulate (in{:}, struct ("feedback", [1 1]))
%!error <netjac_simulate: feedback 1: input 1 is read by layer 1 at delay 0> netjac_simulate (in{:}, struct ("feedback", [1 2]))
%!error <netjac_simulate: feedback 1: input 2 has 2 rows but the output of layer 2 has 1; they must be equal>
%! narx = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 1}, {\"name\": \"u\", \"size\": 2}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 2}, {\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"u\", \"to\": \"h\", \"delays\": [1]}," ...
%!   "{\"from\": \"h\", \"to\": \"y\"}], \"outputs\": [{\"layer\": \"y\"}]}"]);
%! data = ones (3, 4);
%! netjac_simulate (narx.params, [], [], data, [], [], [], [], [], 1, 3, [], narx.description, ...
%!                  [], [], struct ("feedback", [2 2], "memoryBudget", 2^20));
%!error <netjac_simulate: input 4 \(inputData\) must be a real double array; it is of class cell> netjac_simulate (in{1:3}, {in{4}}, in{5:end})
%!error <netjac_simulate: 5 outputs requested> [a, b, c, d, e] = netjac_simulate (in{:})

## A forecast equals a hand loop of open-loop runs that appends one step at a time: the
## outside input x from the forecast slots, the fed-back u from the previous output (in its
## units through the output's steps), two sequences side by side.
%!test
%! net = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 1}," ...
%!   "{\"name\": \"u\", \"size\": 1, \"stepsOf\": \"y\"}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"u\", \"to\": \"h\", \"delays\": [1, 2]}," ...
%!   "{\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\", \"steps\": [{\"kind\": \"AffineRescaleA\", " ...
%!   "\"gains\": [0.25], \"offsets\": [10], \"targetOffset\": 0}]}]}"], [], 4);
%! D = net.delayStates;  T = 6;  H = 5;  Q = 2;
%! x = zeros (2, (D + T + H) * Q);
%! for q = 1:Q
%!   x(:, q:Q:end) = [sin((1:D + T + H) + q); 10 + 4 * cos(0.5 * (1:D + T + H) + q)];
%! endfor
%! opts = struct ("feedback", netjac_feedback (net, [2 2]), "horizon", H, "memoryBudget", 2^26);
%! run = @(data, steps, o) netjac_simulate (net.params, [], [], netjac_process_inputs (net, data), ...
%!   [], [], [], [], [], Q, steps, [], net.description, [], [], o);
%! f = run (x, T, opts);
%! assert (size (f), [1, H * Q]);
%! hand = x(:, 1:(D + T) * Q);
%! for h = 1:H
%!   hand = [hand, x(:, (D + T + h - 1) * Q + (1:Q))];
%!   y = run (hand, T + h, struct ("memoryBudget", 2^26));
%!   hand(2, end - Q + 1:end) = y(end - Q + 1:end);
%! endfor
%! assert (f, hand(2, (D + T) * Q + 1:end), 1e-12);
%! ## The history's own length does not matter, only its last D slots.
%! assert (run (x(:, 3 * Q + 1:end), T - 3, opts), f, 1e-12);

## A network whose only input is fed back forecasts from the history alone.
%!test
%! net = netjac_network (["{\"inputs\": [{\"name\": \"u\", \"size\": 1}]," ...
%!   "\"layers\": [{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"u\", \"to\": \"y\", \"delays\": [1]}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"]);
%! net.params = [0.5; 1];                    # y(t) = 0.5 u(t - 1) + 1
%! opts = struct ("feedback", [1 1], "horizon", 3, "memoryBudget", 2^20);
%! f = netjac_simulate (net.params, [], [], [7 4], [], [], [], [], [], 1, 1, [], ...
%!                      net.description, [], [], opts);
%! assert (f, [3, 2.5, 2.25], 1e-15);
%! ## Four outputs: the forecast, no sums, and the spread of the members about their mean
%! ## (y(t) = 0.5 u(t - 1) + 3 forecasts 5, 5.5, 5.75); one network has none.
%! [m, perfs, counts, spread] = netjac_simulate ([net.params, [0.5; 3]], [], [], [7 4], [], ...
%!     [], [], [], [], 1, 1, [], net.description, [], [], opts);
%! assert ({m, perfs, counts}, {[4, 4, 4], [], []}, 1e-15);
%! assert (spread, [1, 1.5, 1.75], 1e-15);
%! [m, perfs, counts, spread] = netjac_simulate (net.params, [], [], [7 4], [], [], [], [], ...
%!     [], 1, 1, [], net.description, [], [], opts);
%! assert ({m, perfs, counts, spread}, {f, [], [], zeros(1, 3)}, 1e-15);

%!shared narx, data, opts
%! narx = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 1}, {\"name\": \"u\", \"size\": 1}]," ...
%!   "\"layers\": [{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"y\"}, {\"from\": \"u\", \"to\": \"y\", \"delays\": [1]}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"]);
%! data = ones (2, 4);                       # D = 1, T = 3: the history alone
%! opts = struct ("feedback", [2 1], "horizon", 2, "memoryBudget", 2^20);
%!error <netjac_simulate: options.horizon is 2: input 4 \(inputData\) holds the history alone, and the inputs that are not fed back \(input 1\) need their values at the 2 forecast steps; it must be 2 x 6> netjac_simulate (narx.params, [], [], data, [], [], [], [], [], 1, 3, [], narx.description, [], [], opts)
%!error <netjac_simulate: input 4 \(inputData\) is 2 x 5; with options.horizon 2 the description needs 2 x 6> netjac_simulate (narx.params, [], [], ones (2, 5), [], [], [], [], [], 1, 3, [], narx.description, [], [], opts)
%!error <netjac_simulate: options.horizon forecasts in closed loop: give options.feedback> netjac_simulate (narx.params, [], [], data, [], [], [], [], [], 1, 3, [], narx.description, [], [], rmfield (opts, "feedback"))
%!error <netjac_simulate: 3 outputs requested; with options.horizon netjac_simulate returns the forecast alone> [a, b, c] = netjac_simulate (narx.params, [], [], ones (2, 6), [], [], [], [], [], 1, 3, [], narx.description, [], [], opts)
%!error <netjac_simulate: options.horizon is 1.5; a whole number of 0 or more is needed> netjac_simulate (narx.params, [], [], data, [], [], [], [], [], 1, 3, [], narx.description, [], [], setfield (opts, "horizon", 1.5))

%!demo
%! ## A series predicted from its own two previous values: one step ahead (open loop, the
%! ## values from the data) and many steps ahead (closed loop, the network's own outputs).
%! net = netjac_network (["{\"inputs\": [{\"name\": \"u\", \"size\": 1}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"u\", \"to\": \"h\", \"delays\": [1, 2]}," ...
%!   "{\"from\": \"h\", \"to\": \"y\"}], \"outputs\": [{\"layer\": \"y\"}]}"], [], 2);
%! T = 20;  s = sin (0.4 * (1:2 + T));
%! ws = zeros (netjac_workspace_size (net.description, 1), 1);
%! run = @(opts) netjac_simulate (net.params, [], [], s, [], [], [], [], [], 1, T, [], ...
%!                                net.description, ws, 1, opts);
%! printf ("open loop:   %s\n", mat2str (run ([])(1:5), 3));
%! printf ("closed loop: %s\n", mat2str (run (struct ("feedback", [1 2]))(1:5), 3));
%! printf ("past the data: %s\n", mat2str (run (struct ("feedback", [1 2], "horizon", 5)), 3));
