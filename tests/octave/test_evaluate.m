## netjac_evaluate, the call with options for speed: every combination of threads, the
## symmetric product and a memory budget gives netjac's outputs to rounding; a threaded call is
## reproducible; bad options raise netjac:options; the caller's arrays stay as they were.
1;

function in = with (in, varargin)
  for k = 1:2:numel (varargin)
    in{varargin{k} + 1} = varargin{k + 1};
  endfor
endfunction

netjac_test_setup ();
## A network with delays, a tanh layer and two outputs, over three time steps and two masks
## (one with NaN entries), so that blocks, time steps and masks all take part; the linear neuron
## when the builder is not part of the build.
Q = 41;
if (exist ("netjac_network") == 2)
  net = netjac_network (["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
    "\"layers\": [{\"name\": \"hidden\", \"size\": 6, \"transfer\": \"HyperbolicTangent\"}," ...
    "             {\"name\": \"out\", \"size\": 2, \"transfer\": \"Linear\"}]," ...
    "\"weights\": [{\"from\": \"x\", \"to\": \"hidden\", \"delays\": [0, 1]}," ...
    "              {\"from\": \"hidden\", \"to\": \"out\"}]," ...
    "\"outputs\": [{\"layer\": \"out\"}]}"], [], 3);
  d = net.description;
  p = net.params;
  T = 3;
  x = sin ((1:2)' * (1:(net.delayStates + T) * Q) * 0.37);
  t = cos ((1:2)' * (1:T * Q) * 0.21);
  m = ones (2, T * Q, 2);
  m(:, 1:3:end, 2) = 0.5;
  m(1, 5, 2) = NaN;
  numMasks = 2;
else
  [d, p] = netjac_linear_neuron ();
  T = 1;
  x = sin (1:Q);
  t = cos (0.3 * (1:Q));
  m = [ones(1, Q), 0.5 * ones(1, Q)];
  numMasks = 2;
endif
b = 4;
ws = zeros (netjac_workspace_size (d, b), 1);
base = {p, [], [], x, [], [], t, [], m, Q, T, numMasks, d, ws, b};
budgetOf = @(blocks) 8 * netjac_workspace_size (d, blocks);   # about `blocks` samples a block

variants = {
  "the network",  base
  "numMasks 0",   with(base, 8, [], 11, 0)
  "no samples",   with(base, 3, [], 6, [], 8, [], 9, 0)
  "blockSize 1",  with(base, 13, zeros(netjac_workspace_size(d, 1), 1), 14, 1)
};
combos = {
  ## name, options, workspace and blockSize passed as []
  "threads 1",                     struct("threads", 1, "symmetric", false),          false
  "threads 1, symmetric",          struct("threads", 1),                               false
  "threads 3",                     struct("threads", 3, "symmetric", false),          false
  "threads 3, symmetric",          struct("threads", 3, "symmetric", true),           false
  "defaults",                      struct(),                                           false
  "empty fields are defaults",     struct("threads", [], "symmetric", [], "memoryBudget", []), false
  "budget, threads 1",             struct("threads", 1, "memoryBudget", budgetOf(3)), true
  "budget, threads 3, symmetric",  struct("threads", 3, "memoryBudget", 2^24),       true
  "budget, every core",            struct("memoryBudget", 2^30, "symmetric", false),   true
  "budget with a workspace given", struct("threads", 3, "memoryBudget", 2^24),       false
};
names = {"je", "jj", "perfs", "counts"};
for v = 1:rows (variants)
  [vname, in] = variants{v, :};
  expected = cell (1, 4);
  [expected{:}] = netjac (in{:});
  for c = 1:rows (combos)
    [cname, options, emptyWorkspace] = combos{c, :};
    call = in;
    if (emptyWorkspace)
      call = with (call, 13, [], 14, []);
    endif
    got = cell (1, 4);
    [got{:}] = netjac_evaluate (call{:}, options);
    for s = 1:4
      netjac_assert_close (got{s}, expected{s}, sprintf ("%s, %s: %s", vname, cname, names{s}));
    endfor
    assert (isequal (got{4}, expected{4}), "%s, %s: counts", vname, cname);
    if (! isfield (options, "symmetric") || isempty (options.symmetric) || options.symmetric)
      assert (isequal (got{2}, got{2}.'), "%s, %s: jj is not mirrored", vname, cname);
    endif
  endfor
endfor

## The options as name/value pairs, alone or after a structure, are the structure's fields.
pairs = cell (1, 4);
fields = cell (1, 4);
[pairs{:}] = netjac_evaluate (base{:}, "threads", 3, "symmetric", false);
[fields{:}] = netjac_evaluate (base{:}, struct ("threads", 3, "symmetric", false));
assert (isequal (pairs, fields), "name/value pairs differ from the structure");
[pairs{:}] = netjac_evaluate (base{:}, struct ("threads", 1, "symmetric", false), "threads", 3);
assert (isequal (pairs, fields), "a pair does not override the structure's field");

## Fifteen inputs take the defaults; a threaded call gives the same bits every time.
first = cell (1, 4);
again = cell (1, 4);
[first{:}] = netjac_evaluate (base{:});
[again{:}] = netjac_evaluate (base{:}, struct());
assert (isequal (first, again), "15 inputs differ from the default options");
threaded = struct("threads", 3, "symmetric", true);
[first{:}] = netjac_evaluate (base{:}, threaded);
for k = 1:3
  [again{:}] = netjac_evaluate (base{:}, threaded);
  assert (isequal (cellfun (@(a) typecast (a(:), "uint64"), first, "UniformOutput", false), ...
                   cellfun (@(a) typecast (a(:), "uint64"), again, "UniformOutput", false)), ...
          "a threaded call is not reproducible");
endfor

## The caller's arrays are never written: an aliased workspace on several threads, and a
## workspace passed (and ignored) with a budget.
wsA = repmat (7.5, size (ws));
alias = wsA;
in = with (base, 13, wsA);
before = in;
netjac_evaluate (in{:}, struct("threads", 3));
netjac_evaluate (in{:}, struct("threads", 3, "memoryBudget", 2^24));
assert (isequal (wsA, repmat (7.5, size (ws))) && isequal (alias, wsA), "the workspace was written");
for i = 1:numel (in)
  assert (isequaln (in{i}, before{i}), "input %d changed", i - 1);
endfor

## Bad options, and argument errors on the same path; after each, Octave carries on.
budgetIn = with (base, 13, [], 14, []);
cases = {
  ## name, inputs, identifier, a word the message must contain
  "options not a structure",   [base, {5}],                                  "netjac:options", "structure"
  "options a struct array",    [base, {struct("threads", {1, 2})}],         "netjac:options", "structure"
  "unknown field",             [base, {struct("thread", 2)}],               "netjac:options", "thread"
  "negative threads",          [base, {struct("threads", -1)}],             "netjac:options", "threads"
  "fractional threads",        [base, {struct("threads", 1.5)}],            "netjac:options", "threads"
  "NaN threads",               [base, {struct("threads", NaN)}],            "netjac:options", "threads"
  "threads as text",           [base, {struct("threads", "2")}],            "netjac:options", "threads"
  "threads a vector",          [base, {struct("threads", [1 2])}],          "netjac:options", "threads"
  "complex threads",           [base, {struct("threads", 2i)}],             "netjac:options", "threads"
  "symmetric 2",               [base, {struct("symmetric", 2)}],            "netjac:options", "symmetric"
  "symmetric as text",         [base, {struct("symmetric", "yes")}],        "netjac:options", "symmetric"
  "negative budget",           [base, {struct("memoryBudget", -1)}],        "netjac:options", "memoryBudget"
  "infinite budget",           [base, {struct("memoryBudget", Inf)}],       "netjac:options", "memoryBudget"
  "budget in a cell",          [base, {struct("memoryBudget", {{1}})}],     "netjac:options", "memoryBudget"
  "budget too small",          [budgetIn, {struct("memoryBudget", 8)}],     "netjac:workspace", "budget"
  "17 inputs",                 [base, {struct(), 1}],                       "netjac:options", "input 17"
  "options as pairs, bad",     [base, {"threads", NaN}],                    "netjac:options", "threads"
  "14 inputs",                 base(1:14),                                  "netjac:argumentCount", "15"
  "no field long, budget",     [with(budgetIn, 12, rmfield(d, "long")), {struct("memoryBudget", 2^20)}], "netjac:missingField", "long"
  "small workspace",           [with(base, 13, zeros(3, 1)), {struct("threads", 3)}], "netjac:workspace", "workspace"
  "complex params",            [with(base, 0, p + 1i), {struct()}],         "netjac:argumentClass", "params"
};
for k = 1:rows (cases)
  [name, in, id, word] = cases{k, :};
  netjac_assert_error (name, @() netjac_outputs (4, @netjac_evaluate, in{:}), id, word);
  [je, jj] = netjac_evaluate (base{:}, struct("threads", 3));
  assert (size (jj), [numel(p) numel(p)]);
endfor
printf ("netjac_evaluate agrees with netjac over %d cases; %d errors raised\n", ...
        rows (variants) * rows (combos), rows (cases));
