## The ring layout with and without a memory budget: its blocks are part of the data's layout,
## so netjac_evaluate and netjac_simulate read blockSize as given also with a budget, exactly as
## the fixed entry does. A table over ring networks (block sizes that divide the samples or
## not, above them, delays, extra ring rows, several time steps); each call with a budget must
## give the sums and outputs of the same call without one.
1;

function net = ring_network (hidden, delays, extraRows)
  list = ["[" strjoin(arrayfun (@num2str, delays, "UniformOutput", false), ", ") "]"];
  layers = "{\"name\": \"y\", \"size\": 1, \"transfer\": \"Linear\"}";
  weights = sprintf ("{\"from\": \"x\", \"to\": \"y\", \"delays\": %s}", list);
  if (hidden > 0)
    layers = sprintf (["{\"name\": \"h\", \"size\": %d, \"transfer\": \"HyperbolicTangent\"}, " ...
                       "%s"], hidden, layers);
    weights = [strrep(weights, "\"to\": \"y\"", "\"to\": \"h\""), ", {\"from\": \"h\", \"to\": \"y\"}"];
  endif
  net = netjac_network (sprintf (["{\"inputs\": [{\"name\": \"x\", \"size\": 1}], " ...
    "\"layers\": [%s], \"weights\": [%s], \"outputs\": [{\"layer\": \"y\"}], " ...
    "\"inputLayout\": \"ring\", \"ringExtraRows\": %d}"], layers, weights, extraRows), [], 5);
endfunction

netjac_test_setup ();
layouts = {
  ## name, hidden neurons (0: one linear neuron), delays, ring extra rows, Q, T, blockSize
  "linear 1-1, Q = B = 4",          0, 0,         0, 4, 1, 4
  "linear, B 3 of 7 samples",       0, 0,         0, 7, 1, 3
  "tanh, delays 0 and 2, T 3",      3, [0 2],     0, 7, 3, 3
  "tanh, extra ring rows, B 2",     2, [0 1],     4, 5, 2, 2
  "tanh, B above the samples",      2, [1 2],     0, 3, 2, 8
  "tanh, B 1",                      2, [0 1 2],   0, 4, 2, 1
};
budgets = {
  ## name, options (memoryBudget above 0)
  "budget, threads 1",  struct("memoryBudget", 2^20, "threads", 1)
  "budget, threads 3",  struct("memoryBudget", 2^22, "threads", 3, "symmetric", false)
  "budget, defaults",   struct("memoryBudget", 2^24)
};
names = {"je", "jj", "perfs", "counts"};
for c = 1:rows (layouts)
  [name, hidden, delays, extraRows, Q, T, B] = layouts{c, :};
  net = ring_network (hidden, delays, extraRows);
  assert (net.inputLayout, "ring");
  D = net.delayStates;
  x = sin (0.9 * (1:(D + 1) * min (B, Q)) + c);
  t = cos (0.4 * (1:T * Q));
  m = ones (1, T * Q, 2);
  m(1, 2:3:end, 2) = 0.5;
  ws = zeros (netjac_workspace_size (net.description, B), 1);
  in = {net.params, [], [], x, [], [], t, [], m, Q, T, 2, net.description, ws, B};
  expected = cell (1, 4);
  [expected{:}] = netjac (in{:});
  yExpected = netjac_simulate (in{:}, struct ("threads", 1));
  for k = 1:rows (budgets)
    [bname, options] = budgets{k, :};
    call = in;
    call{14} = [];    # with a budget the workspace is not read; blockSize is
    got = cell (1, 4);
    [got{:}] = netjac_evaluate (call{:}, options);
    for s = 1:4
      netjac_assert_close (got{s}, expected{s}, sprintf ("%s, %s: %s", name, bname, names{s}));
    endfor
    [y, perfs, counts] = netjac_simulate (call{:}, options);
    netjac_assert_close (y, yExpected, sprintf ("%s, %s: simulated outputs", name, bname));
    netjac_assert_close ([perfs; counts], [expected{3}; expected{4}], ...
                  sprintf ("%s, %s: simulated perfs", name, bname));
  endfor
  ## The block size is part of the layout: the same data read one sample a block gives
  ## other sums (what a stand-in blockSize would silently return).
  if (B > 1)
    one = in;
    one(14:15) = {zeros(netjac_workspace_size (net.description, 1), 1), 1};
    other = nthargout (3, @netjac, one{:});
    assert (abs (other(1) - expected{3}(1)) > 1e-6 * abs (expected{3}(1)), ...
            "%s: blockSize 1 gives the same perf", name);
  endif
  ## With a budget the ring layout still needs its blockSize.
  call = in;
  call(14:15) = {[], []};
  netjac_assert_error ([name ", no blockSize"], ...
                       @() netjac_evaluate (call{:}, struct ("memoryBudget", 2^20)), ...
                       "netjac:scalar", "input 15 (blockSize)");
endfor
printf ("%d ring layouts give the same results with %d budgets as without\n", ...
        rows (layouts), rows (budgets));
