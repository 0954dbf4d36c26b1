## Every argument error the adapter can see becomes an Octave error with a netjac:...
## identifier and a clear message; Octave carries on and the next call works.
1;

function in = with (in, varargin)
  for k = 1:2:numel (varargin)
    in{varargin{k} + 1} = varargin{k + 1};
  endfor
endfunction

netjac_test_setup ();
good = netjac_linear_call (3, 2);
d = good{13};


huge = d;
huge.long(7 + 1 + 1) = int64 (2^31);   # numParams: jj (2^62 elements) cannot be created
cases = {
  ## name, inputs, identifier, what the message must say (inputs and outputs counted from 1)
  "14 inputs",               good(1:14),                               "netjac:argumentCount", "14 inputs"
  "16 inputs",               [good, {1}],                              "netjac:argumentCount", "takes 15"
  "no inputs",               {},                                       "netjac:argumentCount", "15"
  "description not a struct", with(good, 12, 5),                      "netjac:argumentClass", "input 13 (description)"
  "empty struct array",      with(good, 12, struct("long", {}, "double", {})), "netjac:argumentClass", "input 13 (description)"
  "no field long",           with(good, 12, rmfield(d, "long")),     "netjac:missingField", "long"
  "no field double",         with(good, 12, rmfield(d, "double")),   "netjac:missingField", "double"
  "long as double",          with(good, 12, setfield(d, "long", double(d.long))), "netjac:fieldClass", "long"
  "long as int32",           with(good, 12, setfield(d, "long", int32(d.long))),  "netjac:fieldClass", "long"
  "double as int64",         with(good, 12, setfield(d, "double", int64([]))),   "netjac:fieldClass", "double"
  "complex double field",    with(good, 12, setfield(d, "double", 1i)),          "netjac:fieldClass", "double"
  "complex params",          with(good, 0, [0.5; -0.25] + 1i),        "netjac:argumentClass", "input 1 (params)"
  "char inputData",          with(good, 3, "abc"),                    "netjac:argumentClass", "input 4 (inputData)"
  "cell targets",            with(good, 6, {1, 2, 3}),                "netjac:argumentClass", "input 7 (targets)"
  "struct errorWeights",     with(good, 7, struct()),                "netjac:argumentClass", "input 8 (errorWeights)"
  "logical masks",           with(good, 8, true(1, 3)),              "netjac:argumentClass", "input 9 (masks)"
  "single workspace",        with(good, 13, single(good{14})),       "netjac:argumentClass", "input 14 (workspace)"
  "complex workspace",       with(good, 13, complex(good{14})),      "netjac:argumentClass", "input 14 (workspace)"
  "int32 numSamples",        with(good, 9, int32(3)),                "netjac:argumentClass", "input 10 (numSamples)"
  "empty numTimeSteps",      with(good, 10, []),                      "netjac:scalar", "input 11 (numTimeSteps)"
  "NaN numSamples",          with(good, 9, NaN),                      "netjac:scalar", "input 10 (numSamples)"
  "negative numMasks",       with(good, 11, -1),                      "netjac:scalar", "numMasks"
  "NaN blockSize",           with(good, 14, NaN),                     "netjac:scalar", "input 15 (blockSize)"
  "blockSize 0",             with(good, 14, 0),                       "netjac:blockSize", "blockSize"
  "short long field",        with(good, 12, setfield(d, "long", d.long(1:20))), "netjac:description", "long"
  "small workspace",         with(good, 13, zeros(3, 1)),            "netjac:workspace", "workspace"
  "outputs too large",       with(good, 12, huge, 9, 0),              "netjac:outOfMemory", "output 2 ("
};
for k = 1:rows (cases)
  [name, in, id, words] = cases{k, :};
  functions = {@netjac, @netjac_evaluate};
  if (numel (in) > 15)
    functions = functions(1);   # for netjac_evaluate, input 16 is the options
  endif
  for f = functions
    err = netjac_assert_error (name, @() netjac_outputs (4, f{1}, in{:}), id, words);
    assert (isempty (regexp (err.message, '(input|output) 0 \(', "once")), ...
            "%s: counted from 0: %s", name, err.message);
  endfor
  ## Octave is intact and the module holds nothing from the failed call.
  [je, jj, perfs, counts] = netjac (good{:});
  assert (size (jj), [2 2]);
endfor

## Calls that the functions refuse before the module sees them.
other = {
  ## name, call, identifier, what the message must say
  "five outputs of netjac",   @() netjac_outputs (5, @netjac, good{:}),       "netjac:argumentCount", "5 outputs"
  "five outputs of evaluate", @() netjac_outputs (5, @netjac_evaluate, good{:}), "netjac:argumentCount", "5 outputs"
  "17 inputs of evaluate",    @() netjac_evaluate (good{:}, struct (), 1),    "netjac:options", "input 17 must be an option name"
  "a name without a value",   @() netjac_evaluate (good{:}, "threads"),       "netjac:options", "\"threads\" (input 16) has no value"
  "an unknown name",          @() netjac_evaluate (good{:}, "thread", 1),     "netjac:options", "thread"
  "options not a struct",     @() netjac_evaluate (good{:}, 5),               "netjac:options", "input 16 (options)"
  "unknown option",           @() netjac_evaluate (good{:}, struct ("thread", 1)), "netjac:options", "thread"
  "seed not a number",        @() netjac_network ("{}", [], "a"),             "netjac:argumentClass", "input 3 (seed)"
  "seed not whole",           @() netjac_network ("{}", [], 1.5),             "netjac:argumentClass", "input 3 (seed)"
  "definition a number",      @() netjac_network (5),                         "netjac:argumentClass", "input 1 (definition)"
  "targets a string",         @() netjac_network ("{}", "x"),                 "netjac:argumentClass", "input 2 (targets)"
  "network: four inputs",     @() netjac_network ("{}", [], 1, 2),            "netjac:argumentCount", "4 inputs"
  "network: two outputs",     @() netjac_outputs (2, @netjac_network, "{}"),  "netjac:argumentCount", "2 outputs"
};
if (exist ("netjac_network") == 0)
  other = other(1:5, :);   # a tree without the builder
endif
for k = 1:rows (other)
  netjac_assert_error (other{k, :});
endfor

## [] for the options keeps every default.
[je, jj, perfs, counts] = netjac_evaluate (good{:}, []);
[je0, jj0, perfs0, counts0] = netjac_evaluate (good{:});
assert (isequal ({je, jj, perfs, counts}, {je0, jj0, perfs0, counts0}));

## netjac_workspace_size checks its arguments the same way.
ws_cases = {
  {d},                    "netjac:argumentCount", "1 input"
  {d, 0},                 "netjac:blockSize", "input 2 (blockSize)"
  {d, "a"},               "netjac:scalar", "input 2 (blockSize)"
  {5, 2},                 "netjac:argumentClass", "input 1 (description)"
  {rmfield(d, "long"), 2}, "netjac:missingField", "long"
};
for k = 1:rows (ws_cases)
  netjac_assert_error (sprintf ("netjac_workspace_size case %d", k), ...
                       @() netjac_workspace_size (ws_cases{k, 1}{:}), ws_cases{k, 2:3});
endfor
printf ("%d argument errors raised with their identifiers\n", ...
        2 * rows (cases) + rows (other) + rows (ws_cases));
