## -*- texinfo -*-
## @deftypefn  {} {@var{y} =} netjac_simulate (@var{params}, [], [], @var{inputData}, [], [], [], [], [], @var{numSamples}, @var{numTimeSteps}, [], @var{description}, @var{workspace}, @var{blockSize})
## @deftypefnx {} {[@var{y}, @var{perfs}, @var{counts}] =} netjac_simulate (@var{params}, [], [], @var{inputData}, [], [], @var{targets}, @var{errorWeights}, @var{masks}, @var{numSamples}, @var{numTimeSteps}, @var{numMasks}, @var{description}, @var{workspace}, @var{blockSize})
## @deftypefnx {} {[@dots{}] =} netjac_simulate (@dots{}, @var{blockSize}, @var{options})
## Run a layered network forward and return its outputs, in open or closed loop.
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
## @code{netjac_evaluate} takes:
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
## @item symmetric
## @code{netjac_evaluate}'s product: checked, and not used here.
## @end table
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
## @end group
## @end example
## @seealso{netjac_evaluate, netjac_network, netjac_process_inputs, netjac_feedback, netjac_train}
## @end deftypefn

function varargout = netjac_simulate (varargin)
  [varargout{1:max (nargout, 1)}] = __netjac_simulate__ (varargin{:});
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
%!error <netjac_simulate: 4 outputs requested> [a, b, c, d] = netjac_simulate (in{:})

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
