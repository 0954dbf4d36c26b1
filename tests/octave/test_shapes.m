## netjac_evaluate checks the shapes of inputData, targets, errorWeights and masks against the
## description and names the shape it needs; netjac keeps the module's element-count contract
## and takes the same data in any shape. A network with two inputs, delays 0 and 2, two
## outputs and per-sample error weights, so every shape rule is exercised.
netjac_test_setup ();
definition = ["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
  "\"layers\": [{\"name\": \"h\", \"size\": 3, \"transfer\": \"HyperbolicTangent\"}," ...
  "             {\"name\": \"out\", \"size\": 2, \"transfer\": \"Linear\"}]," ...
  "\"weights\": [{\"from\": \"x\", \"to\": \"h\", \"delays\": [0, 2]}," ...
  "              {\"from\": \"h\", \"to\": \"out\"}]," ...
  "\"errorWeights\": {\"samples\": 4, \"timeSteps\": 1}," ...
  "\"outputs\": [{\"layer\": \"out\"}]}"];
net = netjac_network (definition);
Q = 4;  T = 3;  K = 2;
assert ([net.inputRows, net.outputRows, net.delayStates], [2 2 2]);
assert (net.errorWeightsSize, [1 Q]);
x = reshape (sin (1:2 * (net.delayStates + T) * Q), 2, []);      # 2 x 20
t = reshape (cos (1:2 * T * Q), 2, []);                           # 2 x 12
ew = [1 2 0.5 1];                                                  # 1 x 4
m = ones (2, T * Q * K);  m(1, 3) = NaN;  m(2, T * Q + 5) = 0.5;  # 2 x 24
ws = zeros (netjac_workspace_size (net.description, 2), 1);
in = {net.params, [], [], x, [], [], t, ew, m, Q, T, K, net.description, ws, 2};
opts = struct ("threads", 1, "symmetric", false);
[je, jj, perfs, counts] = netjac_evaluate (in{:}, opts);
ref = cell (1, 4);
[ref{:}] = netjac (in{:});
assert (isequal ({je, jj, perfs, counts}, ref));

## The masks as outputRows x numTimeSteps * numSamples x numMasks: the same call.
in3 = in;  in3{9} = reshape (m, 2, T * Q, K);
out3 = cell (1, 4);
[out3{:}] = netjac_evaluate (in3{:}, opts);
assert (isequal (out3, ref));

cases = {
  ## name, input (1-based), value, what the message must say
  "inputData transposed",    4, x.',                 {"input 4 (inputData) is 20 x 2", "2 x 20", "transposed"}
  "inputData without history", 4, x(:, 1:T * Q),     {"2 x 12", "needs 2 x 20", "delayStates"}
  "inputData as a column",   4, x(:),                {"40 x 1", "2 x 20", "another shape"}
  "targets transposed",      7, t.',                 {"input 7 (targets) is 12 x 2", "2 x 12", "transposed"}
  "targets one time step",   7, t(:, 1:Q),           {"needs 2 x 12", "numTimeSteps"}
  "errorWeights transposed", 8, ew.',                {"input 8 (errorWeights) is 4 x 1", "1 x 4", "transposed"}
  "errorWeights missing",    8, [],                  {"input 8 (errorWeights) is 0 x 0", "1 x 4"}
  "masks transposed",        9, m.',                 {"input 9 (masks) is 24 x 2", "2 x 24", "transposed"}
  "one mask for two",        9, m(:, 1:T * Q),       {"input 9 (masks) is 2 x 12", "2 x 24", "numMasks"}
  "masks pages wrong",       9, reshape(m, 2, Q, []),  {"2 x 4 x 6", "2 x 24"}
};
for k = 1:rows (cases)
  [name, i, value, words] = cases{k, :};
  bad = in;
  bad{i} = value;
  netjac_assert_error (name, @() netjac_evaluate (bad{:}, opts), "netjac:shape", words);
  ## The fixed entry reads elements only: it takes any array with enough of them (a reshaped
  ## one gives the same sums), and refuses a short one by its element count.
  if (numel (value) == numel (in{i}))
    out = cell (1, 4);
    [out{:}] = netjac (bad{:});
    if (isequal (value(:), in{i}(:)))
      assert (isequal (out, ref), "%s: netjac differs", name);
    endif
  else
    netjac_assert_error ([name ", netjac"], @() netjac (bad{:}), "netjac:arraySize", {});
  endif
endfor

## Arrays the call does not read need no shape: error weights of a network without them,
## masks when numMasks is 0, and everything when there are no samples.
plain = netjac_network (strrep (definition, "\"errorWeights\": {\"samples\": 4, \"timeSteps\": 1},", ""));
p = in;  p{8} = rand (7, 3);  p{13} = plain.description;
netjac_evaluate (p{:}, opts);
p{12} = 0;  p{9} = [];
[~, ~, perfs0] = netjac_evaluate (p{:}, opts);
assert (size (perfs0), [1 0]);
e = in;  e{10} = 0;  e([4 7 8 9]) = {[], [], [], []};
[je0, jj0] = netjac_evaluate (e{:}, opts);
assert (all (je0 == 0) && all (jj0(:) == 0));
printf ("%d shape errors name the shape needed\n", rows (cases));
