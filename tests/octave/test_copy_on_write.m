## The module reads the caller's arrays in place but never writes into one: a workspace that
## is also bound to other names, and every input, are exactly as they were after the call.
netjac_test_setup ();
in = netjac_linear_call (6, 4);
ws = repmat (7.5, numel (in{14}) + 3, 1);   # larger than needed: the size is the caller's
alias = ws;
in{14} = ws;                                # a third name for the same buffer
before = in;

[je1, jj1, perfs1, counts1] = netjac (in{:});
assert (isequal (ws, repmat (7.5, size (ws))), "the workspace was written");
assert (isequal (alias, ws), "an alias of the workspace was written");
for i = 1:numel (in)
  assert (isequal (in{i}, before{i}), "input %d changed", i - 1);
endfor

## The same workspace again: no state survives a call.
[je2, jj2, perfs2, counts2] = netjac (in{:});
assert (isequal ({je1, jj1, perfs1, counts1}, {je2, jj2, perfs2, counts2}));

printf ("copy-on-write: caller's arrays untouched\n");
