## -*- texinfo -*-
## @deftypefn {} {@var{links} =} netjac_feedback (@var{net}, @var{links})
## The closed-loop links of a network, as @code{netjac_simulate}'s @code{options.feedback}
## takes them, in the units of the inputs' processing steps.
##
## @var{net} is what @code{netjac_network} or @code{netjac_train} returns; @var{links} has one
## row [@var{input}, @var{layer}] per fed-back input, both counted from 1.  The result adds a
## third column: 1 where the input takes the steps of the output it receives
## (@code{"stepsOf"} in the definition), so that it is fed the layer's own values, which are
## the output carried through those steps; 0 where neither has steps, so that it is fed the
## network output.  An input fed back by an output whose steps it does not share would be fed
## values in the wrong units, and is refused (@qcode{"netjac:feedback"}).
##
## @example
## @group
## opts = struct ("feedback", netjac_feedback (net, [2, 2]), "memoryBudget", 2^26);
## y = netjac_simulate (net.params, [], [], netjac_process_inputs (net, x), [], [], [], [], ...
##                      [], 1, T, [], net.description, [], [], opts);
## @end group
## @end example
## @seealso{netjac_simulate, netjac_process_inputs, netjac_network}
## @end deftypefn

function links = netjac_feedback (net, links)
  if (nargin != 2)
    error ("netjac:argumentCount", ...
           "netjac_feedback: %s given; netjac_feedback takes 2 (net, links)", __netjac_counted__ (nargin, "input"));
  endif
  if (! (isstruct (net) && isscalar (net) && isfield (net, "definition")))
    error ("netjac:argumentClass", ["netjac_feedback: input 1 (net) must be a network " ...
           "structure of netjac_network or netjac_train"]);
  endif
  links = __netjac_feedback__ (net.definition, links);
endfunction

%!shared net, x, T, D
%! ## y(t) from u = y(t - 1), y(t - 2) and an outside input x(t); u takes y's steps.
%! net = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 1, \"steps\": [" ...
%!   "{\"kind\": \"AffineRescaleA\", \"gains\": [0.2], \"offsets\": [3], \"targetOffset\": 0}]}," ...
%!   "{\"name\": \"u\", \"size\": 1, \"stepsOf\": \"y\"}]," ...
%!   "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
%!   "{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"x\", \"to\": \"h\"}, {\"from\": \"u\", \"to\": \"h\", \"delays\": [1, 2]}," ...
%!   "{\"from\": \"h\", \"to\": \"y\"}]," ...
%!   "\"outputs\": [{\"layer\": \"y\", \"steps\": [{\"kind\": \"AffineRescaleA\", " ...
%!   "\"gains\": [0.25], \"offsets\": [10], \"targetOffset\": 0}]}]}"], [], 4);
%! T = 12;  D = net.delayStates;
%! x = [3 + 2 * sin(1:D + T); 10 + 4 * cos(0.5 * (1:D + T))];   # data units; u's history

## The closed loop equals a hand loop of open-loop runs that appends one output at a time,
## carried into the input's units by the mapping; fed the network output instead (the plain
## link), the loop runs in the wrong units and differs.
%!test
%! links = netjac_feedback (net, [2, 2]);
%! assert (links, [2, 2, 1]);
%! run = @(data, steps, opts) netjac_simulate (net.params, [], [], netjac_process_inputs (net, data), ...
%!   [], [], [], [], [], 1, steps, [], net.description, [], [], ...
%!   setfield (opts, "memoryBudget", 2^26));
%! closed = run (x, T, struct ("feedback", links));
%! hand = x;
%! for t = 1:T
%!   y = run (hand(:, 1:D + t), t, struct ());
%!   hand(2, D + t) = y(end);
%! endfor
%! assert (closed, hand(2, D + 1:end), 1e-12);
%! assert (max (abs (run (x, T, struct ("feedback", [2, 2])) - closed)) > 1e-3);

%!error <netjac_feedback: .*steps> netjac_feedback (net, [1, 2])
%!error <netjac_feedback: link 1 does not name an input> netjac_feedback (net, [2, 1])
%!error <netjac_feedback: link 1 does not name an input> netjac_feedback (net, [3, 2])
%!error <netjac_feedback: input 2 \(links\) must be a matrix of two columns> netjac_feedback (net, [2, 2, 1])
%!error <netjac_feedback: input 1 \(net\)> netjac_feedback (5, [2, 2])
%!error <netjac_simulate: options.feedback\(1, 3\) is 2> netjac_simulate (net.params, [], [], x, [], [], [], [], [], 1, T, [], net.description, [], [], struct ("feedback", [2 2 2], "memoryBudget", 2^20))

%!demo
%! ## The links of a network whose fed-back input u takes the steps of the output y.
%! net = netjac_network (["{\"inputs\": [{\"name\": \"u\", \"size\": 1, \"stepsOf\": \"y\"}]," ...
%!   "\"layers\": [{\"name\": \"y\", \"size\": 1}]," ...
%!   "\"weights\": [{\"from\": \"u\", \"to\": \"y\", \"delays\": [1]}]," ...
%!   "\"outputs\": [{\"layer\": \"y\", \"steps\": [{\"kind\": \"AffineRescaleA\", " ...
%!   "\"gains\": [0.5], \"offsets\": [1], \"targetOffset\": 0}]}]}"]);
%! disp (netjac_feedback (net, [1, 1]))    # [input, layer, 1]: fed the layer's own values
