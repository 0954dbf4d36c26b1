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
  ## name, inputs, identifier, a word the message must contain
  "14 inputs",               good(1:14),                               "netjac:argumentCount", "15"
  "16 inputs",               [good, {1}],                              "netjac:argumentCount", "15"
  "no inputs",               {},                                       "netjac:argumentCount", "15"
  "description not a struct", with(good, 12, 5),                      "netjac:argumentClass", "description"
  "empty struct array",      with(good, 12, struct("long", {}, "double", {})), "netjac:argumentClass", "description"
  "no field long",           with(good, 12, rmfield(d, "long")),     "netjac:missingField", "long"
  "no field double",         with(good, 12, rmfield(d, "double")),   "netjac:missingField", "double"
  "long as double",          with(good, 12, setfield(d, "long", double(d.long))), "netjac:fieldClass", "long"
  "long as int32",           with(good, 12, setfield(d, "long", int32(d.long))),  "netjac:fieldClass", "long"
  "double as int64",         with(good, 12, setfield(d, "double", int64([]))),   "netjac:fieldClass", "double"
  "complex double field",    with(good, 12, setfield(d, "double", 1i)),          "netjac:fieldClass", "double"
  "complex params",          with(good, 0, [0.5; -0.25] + 1i),        "netjac:argumentClass", "params"
  "char inputData",          with(good, 3, "abc"),                    "netjac:argumentClass", "inputData"
  "cell targets",            with(good, 6, {1, 2, 3}),                "netjac:argumentClass", "targets"
  "struct errorWeights",     with(good, 7, struct()),                "netjac:argumentClass", "errorWeights"
  "logical masks",           with(good, 8, true(1, 3)),              "netjac:argumentClass", "masks"
  "single workspace",        with(good, 13, single(good{14})),       "netjac:argumentClass", "workspace"
  "complex workspace",       with(good, 13, complex(good{14})),      "netjac:argumentClass", "workspace"
  "int32 numSamples",        with(good, 9, int32(3)),                "netjac:argumentClass", "numSamples"
  "empty numTimeSteps",      with(good, 10, []),                      "netjac:scalar", "numTimeSteps"
  "NaN numSamples",          with(good, 9, NaN),                      "netjac:scalar", "numSamples"
  "negative numMasks",       with(good, 11, -1),                      "netjac:scalar", "numMasks"
  "blockSize 0",             with(good, 14, 0),                       "netjac:blockSize", "blockSize"
  "short long field",        with(good, 12, setfield(d, "long", d.long(1:20))), "netjac:description", "long"
  "small workspace",         with(good, 13, zeros(3, 1)),            "netjac:workspace", "workspace"
  "outputs too large",       with(good, 12, huge, 9, 0),              "netjac:outOfMemory", "output"
};
for k = 1:rows (cases)
  [name, in, id, word] = cases{k, :};
  try
    [je, jj, perfs, counts] = netjac (in{:});
    error ("netjac:test", "%s: the call succeeded", name);
  catch err
    assert (strcmp (err.identifier, id), "%s: identifier %s, expected %s (%s)", name, ...
            err.identifier, id, err.message);
    assert (! isempty (strfind (err.message, word)), "%s: message '%s' lacks '%s'", ...
            name, err.message, word);
  end_try_catch
  ## Octave is intact and the module holds nothing from the failed call.
  [je, jj, perfs, counts] = netjac (good{:});
  assert (size (jj), [2 2]);
endfor

## netjac_workspace_size checks its arguments the same way.
ws_cases = {
  {d},                    "netjac:argumentCount"
  {d, 0},                 "netjac:blockSize"
  {d, "a"},               "netjac:scalar"
  {5, 2},                 "netjac:argumentClass"
  {rmfield(d, "long"), 2}, "netjac:missingField"
};
for k = 1:rows (ws_cases)
  try
    netjac_workspace_size (ws_cases{k, 1}{:});
    error ("netjac:test", "netjac_workspace_size case %d succeeded", k);
  catch err
    assert (strcmp (err.identifier, ws_cases{k, 2}), "workspace size case %d: %s (%s)", k, ...
            err.identifier, err.message);
  end_try_catch
endfor
printf ("%d argument errors raised with their identifiers\n", rows (cases) + rows (ws_cases));
