## netjac_simulate: the network's outputs in open loop against the formulas of a small tanh
## network, perfs and counts as netjac_evaluate forms them, and the closed loop against its
## fixed point: the closed-loop outputs, written into the fed-back input's rows of the data,
## give the same outputs in open loop. Then the errors, counted from 1.
netjac_test_setup ();
net = netjac_network (netjac_tanh_definition (), [], 3);
Q = 7;
x = [sin(1:Q); cos(0.5 * (1:Q))];
t = [0.3 * (1:Q) - 1; cos(1:Q)];
B = 3;
ws = zeros (netjac_workspace_size (net.description, B), 1);
in = {net.params, [], [], x, [], [], t, [], ones(2, Q), Q, 1, 1, net.description, ws, B};

## The outputs from the parameter blocks by hand: W2 * tanh (W1 * x + b1) + b2.
block = @(k) reshape (net.params(net.paramBlocks(k).offset + (1:net.paramBlocks(k).count)), ...
                      net.paramBlocks(k).rows, net.paramBlocks(k).columns);
W1 = block (1);  b1 = block (2);  W2 = block (3);  b2 = block (4);
expected = W2 * tanh (W1 * x + b1) + b2;
y = netjac_simulate (in{:});
assert (size (y), [2 Q]);
assert (y, expected, 1e-13);
for opts = {struct("threads", 1), struct("threads", 3), struct("memoryBudget", 2^20), []}
  assert (netjac_simulate (in{:}, opts{1}), y, 1e-15);
endfor

## perfs and counts of the outputs: those of netjac_evaluate, bit for bit.
m = ones (2, Q, 2);  m(1, 2, 1) = NaN;  m(:, 5, 2) = 0.5;
e = in;  e{9} = m;  e{12} = 2;
[y2, perfs, counts] = netjac_simulate (e{:});
[~, ~, eperfs, ecounts] = netjac_evaluate (e{:});
assert (y2, y);
assert (isequal ([perfs; counts], [eperfs; ecounts]));
assert (perfs(2), sum (sum ((t - y).^2 .* [ones(2, 4), 0.5 * ones(2, 1), ones(2, 2)])), 1e-12);

## A closed loop: input 2 (u) receives the output of layer 2 (out) through delays 1 and 2.
narx = ["{\"inputs\": [{\"name\": \"x\", \"size\": 1}, {\"name\": \"u\", \"size\": 1}]," ...
  "\"layers\": [{\"name\": \"h\", \"size\": 4, \"transfer\": \"HyperbolicTangent\"}," ...
  "             {\"name\": \"out\", \"size\": 1, \"transfer\": \"Linear\"}]," ...
  "\"weights\": [{\"from\": \"x\", \"to\": \"h\", \"delays\": [0, 1]}," ...
  "              {\"from\": \"u\", \"to\": \"h\", \"delays\": [1, 2]}," ...
  "              {\"from\": \"h\", \"to\": \"out\"}]," ...
  "\"outputs\": [{\"layer\": \"out\"}]}"];
net = netjac_network (narx, [], 5);
assert (net.delayStates, 2);
Q = 3;  T = 6;  D = net.delayStates;
data = reshape (sin (0.7 * (1:2 * (D + T) * Q)), 2, []);     # rows x and u, (D + T) * Q columns
ws = zeros (netjac_workspace_size (net.description, 2), 1);
call = {net.params, [], [], data, [], [], [], [], [], Q, T, [], net.description, ws, 2};
closed = netjac_simulate (call{:}, struct ("feedback", [2 2]));
assert (size (closed), [1 T * Q]);
assert (isequal (call{4}, data), "the caller's inputData changed");
fixed = data;
fixed(2, D * Q + 1:end) = closed;     # slot D + t holds the output of time step t
assert (netjac_simulate (setfield (call, {4}, {fixed}){:}), closed, 1e-14);
open = netjac_simulate (call{:});
assert (max (abs (open - closed)) > 1e-3, "the loop made no difference");
## One options structure serves netjac_evaluate and netjac_simulate: each ignores the field
## it does not use (symmetric here, feedback there).
shared = struct ("feedback", [2 2], "threads", 3, "symmetric", false);
netjac_evaluate (net.params, [], [], data, [], [], data(1, D * Q + 1:end), [], [], Q, T, 0, ...
                 net.description, ws, 2, shared);
for opts = {shared, struct("feedback", [2 2], "memoryBudget", 2^20)}
  assert (netjac_simulate (call{:}, opts{1}), closed, 1e-14);
endfor

cases = {
  ## name, call, identifier, what the message must say (counted from 1)
  "layer 1 is no output",   @() netjac_simulate (call{:}, struct ("feedback", [2 1])), "netjac:feedback", "layer 1 is not a network output"
  "input 3 does not exist", @() netjac_simulate (call{:}, struct ("feedback", [3 2])), "netjac:feedback", "feedback 1: input 3 does not exist"
  "input 1 at delay 0",     @() netjac_simulate (call{:}, struct ("feedback", [1 2])), "netjac:feedback", "input 1 is read by layer 1 at delay 0"
  "feedback from 0",        @() netjac_simulate (call{:}, struct ("feedback", [0 2])), "netjac:options", "counted from 1"
  "feedback one column",    @() netjac_simulate (call{:}, struct ("feedback", 2)),     "netjac:options", "two columns"
  "an unknown option",      @() netjac_simulate (call{:}, struct ("symetric", true)),  "netjac:options", {"netjac_simulate: ", "\"symetric\"", "symmetric"}
  "feedback [1 1]",         @() netjac_simulate (call{:}, struct ("feedback", [1 1])), "netjac:feedback", "netjac_simulate: feedback 1: layer 1 is not a network output"
  "inputData transposed",   @() netjac_simulate (setfield (call, {4}, {data.'}){:}),   "netjac:shape", "input 4 (inputData) is 24 x 2"
  "five outputs",           @() netjac_outputs (5, @netjac_simulate, call{:}),         "netjac:argumentCount", "5 outputs"
  "perfs without targets",  @() netjac_outputs (3, @netjac_simulate, call{:}),         "netjac:scalar", "input 12 (numMasks)"
};
for k = 1:rows (cases)
  netjac_assert_error (cases{k, :});
endfor
printf ("netjac_simulate: open loop by the formulas, closed loop at its fixed point\n");
