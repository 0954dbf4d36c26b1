## The module reads the caller's arrays in place but never writes into one: a workspace that
## is also bound to other names, and every input, are exactly as they were after the call.
## The private workspace behind it is kept from call to call; whatever an earlier call left
## in it, a call gives the same bits as its first run in fresh memory.
netjac_test_setup ();
in = netjac_linear_call (6, 4);
ws = repmat (7.5, numel (in{14}) + 3, 1);   # larger than needed: the size is the caller's
alias = ws;
in{14} = ws;                                # a third name for the same buffer
before = in;

calls = {@(varargin) netjac(varargin{:}), ...
         @(varargin) netjac_evaluate(varargin{:}, struct ("threads", 1, "symmetric", false)), ...
         @(varargin) netjac_evaluate(varargin{:})};
first = cell (1, 4);
[first{:}] = netjac (in{:});
for c = 1:numel (calls)
  for repeat = 1:2
    out = cell (1, 4);
    [out{:}] = calls{c} (in{:});
    assert (isequal (ws, repmat (7.5, size (ws))), "the workspace was written");
    assert (isequal (alias, ws), "an alias of the workspace was written");
    for i = 1:numel (in)
      assert (isequal (in{i}, before{i}), "input %d changed", i);
    endfor
    if (c < 3)
      assert (isequal (out, first), "call %d, run %d: other bits", c, repeat);
    else
      assert (out, first, 1e-14);
    endif
  endfor
endfor

## A network with delays and a tanh layer, so that every workspace region is written. Its
## first call runs in a fresh buffer; then the buffer is left full of NaN and infinities by a
## call on such data, and shared with a call of another size; the call gives the same bits.
definition = ["{\"inputs\": [{\"name\": \"x\", \"size\": 2}]," ...
  "\"layers\": [{\"name\": \"h\", \"size\": 5, \"transfer\": \"HyperbolicTangent\"}," ...
  "             {\"name\": \"out\", \"size\": 2, \"transfer\": \"Linear\"}]," ...
  "\"weights\": [{\"from\": \"x\", \"to\": \"h\", \"delays\": [0, 1, 3]}," ...
  "              {\"from\": \"h\", \"to\": \"out\"}]," ...
  "\"outputs\": [{\"layer\": \"out\"}]}"];
if (exist ("netjac_network"))
  net = netjac_network (definition);
  Q = 50;  T = 4;  B = 16;
  x = reshape (sin (1:2 * (net.delayStates + T) * Q), 2, []);
  t = reshape (cos (1:2 * T * Q), 2, []);
  big = {net.params, [], [], x, [], [], t, [], ones(2, T * Q), Q, T, 1, net.description, ...
         zeros(netjac_workspace_size (net.description, B), 1), B};
  fresh = cell (1, 4);
  [fresh{:}] = netjac (big{:});
  poison = big;
  poison{4}(:, 1:3:end) = NaN;
  poison{4}(:, 2:7:end) = Inf;
  poison{1}(1) = 1e308;
  netjac (poison{:});
  netjac (in{:});
  again = cell (1, 4);
  [again{:}] = netjac (big{:});
  assert (isequal (again, fresh), "a kept workspace changed the bits");
  ## Unloading the oct-file releases the kept workspace; the next call starts afresh.
  clear functions
  netjac_test_setup ();
  [again{:}] = netjac (big{:});
  assert (isequal (again, fresh), "after unloading: other bits");
endif

printf ("copy-on-write: caller's arrays untouched; kept workspaces give the same bits\n");
