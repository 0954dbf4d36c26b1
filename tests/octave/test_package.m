## The Octave package as a user installs it: pkg install of the archive into a fresh user tree
## (its own prefix and package lists), pkg load, the help texts, the BLAS probe and the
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
  for f = {"netjac", "netjac_evaluate", "netjac_workspace_size"}
    assert (exist (f{1}) == 3, "%s is not an oct-file function", f{1});
    assert (strncmp (which (f{1}), root, numel (root)), "%s from %s", f{1}, which (f{1}));
  endfor
  assert (exist ("netjac_network") == 2);
  assert (__netjac_blas_probe__ (), "the package's oct-file does not use its 64-bit BLAS");
  text = lower (evalc ("help netjac_evaluate"));
  for w = {"inputdata", "masks", "numtimesteps * numsamples", "memorybudget"}
    assert (! isempty (strfind (text, w{1})), "help netjac_evaluate lacks %s", w{1});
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
