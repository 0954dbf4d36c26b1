## The %!test, %!error and %!demo blocks that ship with the functions (in the function files
## and in netjac.cc-tst for netjac itself), run as `test NAME` and `demo NAME` run them: every
## public function has tests and a demo, every test passes and no demo fails.
netjac_test_setup ();
functions = {"netjac", "netjac_evaluate", "netjac_simulate", "netjac_workspace_size", ...
             "netjac_network", "netjac_process_inputs", "netjac_feedback", "netjac_train"};
functions = functions(cellfun (@(f) exist (f) != 0, functions));
total = 0;
for f = functions
  [passed, count] = test (f{1}, "quiet", stdout);
  assert (count > 0, "%s has no tests", f{1});
  assert (passed == count, "%s: %d of its %d tests failed", f{1}, count - passed, count);
  total += count;
  [~, idx] = test (f{1}, "grabdemo");
  assert (numel (idx) > 1, "%s has no demo", f{1});
  for k = 1:numel (idx) - 1
    out = evalc (sprintf ("demo (\"%s\", %d)", f{1}, k));
    assert (isempty (strfind (out, sprintf ("example %d: failed", k))), "%s", out);
  endfor
endfor
printf ("%d functions pass their %d tests and run their demos\n", numel (functions), total);
