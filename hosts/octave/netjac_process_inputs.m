## -*- texinfo -*-
## @deftypefn {} {@var{inputData} =} netjac_process_inputs (@var{net}, @var{x})
## Carry input data in data units through the processing steps of a network's inputs, giving the
## inputData that @code{netjac_evaluate} and @code{netjac_simulate} read.
##
## @var{net} is what @code{netjac_network} or @code{netjac_train} returns.  @var{x} is
## @code{net.dataInputRows} x columns: the inputs stacked in input order as the data gives them,
## one column per sample and time slot (the layout of @var{inputData} itself, history slots
## included).  @var{inputData} is @code{net.inputRows} x the same columns.  A network whose
## inputs have no steps (@code{net.inputSteps} false) gives @var{x} back unchanged.
##
## The module itself has no input processing: @code{netjac_evaluate} and
## @code{netjac_simulate} take inputs as the network reads them, so the inputs of a network with
## input steps (every network @code{netjac_train} trains, unless its inputs say
## @code{"steps": []}) must go through this mapping first.  A fed-back input in a closed loop
## is the output's own layer values there, which need no mapping; its rows of the history are
## mapped as the rest.
##
## Data with the wrong number of rows raise @qcode{"netjac:data"}.
##
## @example
## @group
## [net, record] = netjac_train ("my-network.json", x, t);
## y = netjac_simulate (net.params, [], [], netjac_process_inputs (net, x), [], [], [], [], ...
##                      [], columns (x), 1, [], net.description, [], [], ...
##                      struct ("memoryBudget", 2^26));
## @end group
## @end example
## @seealso{netjac_network, netjac_train, netjac_simulate, netjac_evaluate}
## @end deftypefn

function inputData = netjac_process_inputs (net, x)
  if (nargin != 2)
    error ("netjac:argumentCount", ...
           "netjac_process_inputs: %s given; netjac_process_inputs takes 2 (net, x)", __netjac_counted__ (nargin, "input"));
  endif
  if (! (isstruct (net) && isscalar (net) && isfield (net, "definition")))
    error ("netjac:argumentClass", ["netjac_process_inputs: input 1 (net) must be a network " ...
           "structure of netjac_network or netjac_train"]);
  endif
  inputData = __netjac_process_inputs__ (net.definition, x);
endfunction

%!shared net, x
%! net = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 3, \"steps\": [" ...
%!   "{\"kind\": \"RemovedRowsConstant\", \"removedRows\": [1], \"removedValues\": [4]}," ...
%!   "{\"kind\": \"AffineRescaleA\", \"gains\": [2, 0.5], \"offsets\": [1, -1], \"targetOffset\": -1}]}," ...
%!   "{\"name\": \"u\", \"size\": 1}]," ...
%!   "\"layers\": [{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"y\"}, {\"from\": \"u\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"]);
%! x = [1 2 3; 4 4 4; -1 0 5; 7 8 9];

## The steps by their formulas: row 2 of x removed, then (y - offset) * gain + targetOffset
## per kept row; the input without steps passes through.
%!test
%! assert ([net.dataInputRows, net.inputRows, net.inputSteps], [4, 3, true]);
%! want = [(x(1, :) - 1) * 2 - 1; (x(3, :) + 1) * 0.5 - 1; x(4, :)];
%! assert (netjac_process_inputs (net, x), want, 1e-15);
%! plain = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
%!   "\"layers\": [{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"y\"}], \"outputs\": [{\"layer\": \"y\"}]}"]);
%! assert (plain.inputSteps, false);
%! assert (netjac_process_inputs (plain, x(1:2, :)), x(1:2, :));

%!error <netjac_process_inputs: .*rows> netjac_process_inputs (net, x(1:3, :))
%!error <netjac_process_inputs: input 2 \(x\) must be a real double matrix> netjac_process_inputs (net, {x})
%!error <netjac_process_inputs: input 1 \(net\) must be a network structure> netjac_process_inputs (5, x)
%!error <netjac_process_inputs: 1 input given> netjac_process_inputs (net)

%!demo
%! ## A network trained on inputs far from [-1, 1]: its inputs are mapped by the min-max
%! ## step fitted to them, and the module reads the mapped inputs.
%! json = ["{\"inputs\": [{\"name\": \"x\", \"size\": 1}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\"}]}"];
%! x = linspace (100, 200, 30);  t = sin (x / 20);
%! net = netjac_train (json, x, t, struct ("epochs", 20, "split", [1 0 0]));
%! mapped = netjac_process_inputs (net, x);
%! printf ("data %g to %g, mapped %g to %g\n", min (x), max (x), min (mapped), max (mapped));
%! y = netjac_simulate (net.params, [], [], mapped, [], [], [], [], [], 30, 1, [], ...
%!                      net.description, [], [], struct ("memoryBudget", 2^26));
%! printf ("largest error %.3g\n", max (abs (y - t)));
