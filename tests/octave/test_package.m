## The Octave package as a user installs it: pkg install of the archive into a fresh user tree
## (its own prefix and package lists), pkg load, the help texts, lookfor, pkg test (the tests
## of every function), the NEWS, the licence, a stripped oct-file, the BLAS probe and the
## training example shipped in the package, then pkg uninstall, which takes every function
## away again.
archive = getenv ("NETJAC_OCTAVE_PACKAGE");
assert (exist (archive, "file") == 2, "no package archive %s", archive);
root = tempname ();
mkdir (root);
unwind_protect
  pkg ("prefix", fullfile (root, "share"), fullfile (root, "arch"));
  pkg ("local_list", fullfile (root, "octave_packages"));
  pkg ("global_list", fullfile (root, "global_packages"));
  pkg ("install", "-local", archive);
  info = pkg ("list");
  assert (numel (info), 1);
  assert (info{1}.name, "netjac");
  assert (strncmp (info{1}.dir, root, numel (root)), "installed outside the scratch tree");

  pkg load netjac
  public = {"netjac", "netjac_evaluate", "netjac_simulate", "netjac_workspace_size", ...
            "netjac_network", "netjac_process_inputs", "netjac_feedback", "netjac_train", ...
            "netjac_predict", "netjac_save"};
  assert (exist ("netjac") == 3, "netjac is not an oct-file function");
  for f = public
    assert (strncmp (which (f{1}), root, numel (root)), "%s from %s", f{1}, which (f{1}));
  endfor
  found = lookfor ("network");
  for f = public
    assert (any (strcmp (found, f{1})), "lookfor network misses %s", f{1});
  endfor
  here = pwd ();
  cd (root);   # pkg test writes its log into the current folder
  log = evalc ("pkg test netjac");
  cd (here);
  assert (! isempty (regexp (log, 'PASS\s+[1-9]', "once")), "pkg test ran nothing:\n%s", log);
  assert (! isempty (regexp (log, 'FAIL\s+0\>', "once")), "pkg test failed:\n%s", log);
  news = evalc ("news netjac");
  assert (! isempty (strfind (news, "ring layout")), "news netjac: %s", news);
  copying = fileread (fullfile (info{1}.dir, "packinfo", "COPYING"));
  assert (! isempty (strfind (copying, "BSD 3-Clause License")), "COPYING holds no licence");
  for f = {"netjac", "__netjac_train__"}
    [status, sections] = system (sprintf ("readelf -S '%s'", which (f{1})));
    assert (status == 0 && isempty (strfind (sections, ".symtab")), "%s is not stripped", f{1});
  endfor
  assert (__netjac_blas_probe__ (), "the package's oct-file does not use its 64-bit BLAS");
  helps = {"netjac", {"inputdata", "masks", "numtimesteps * numsamples"}
           "netjac_evaluate", {"memorybudget", "ring layout", "netjac_simulate"}};
  for k = 1:rows (helps)
    text = lower (evalc (["help " helps{k, 1}]));
    for w = helps{k, 2}
      assert (! isempty (strfind (text, w{1})), "help %s lacks %s", helps{k, 1}, w{1});
    endfor
  endfor

  example = fullfile (info{1}.dir, "doc", "netjac_train_example.m");
  evalc ("run (example)");
  assert (history(end) < 1e-2 * history(1), "the example did not train");

  pkg ("uninstall", "-local", "netjac");   # as root, pkg would otherwise update the global list
  assert (exist ("netjac") == 0 && exist ("netjac_evaluate") == 0, "functions left behind");
  assert (! isfolder (info{1}.dir), "the package folder is left behind");
  info = pkg ("list");
  assert (isempty (info), "still listed: %s", disp (info));
unwind_protect_cleanup
  confirm_recursive_rmdir (false, "local");
  rmdir (root, "s");
end_unwind_protect
printf ("pkg install, load, example and uninstall of %s\n", archive);
