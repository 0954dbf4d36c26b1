## Puts the folder of netjac.oct (given by the test run in NETJAC_OCTAVE_DIR) on the path; its
## PKG_ADD declares the other functions of the module.
function netjac_test_setup ()
  dir = getenv ("NETJAC_OCTAVE_DIR");
  if (isempty (dir))
    error ("netjac:test", "NETJAC_OCTAVE_DIR is not set");
  endif
  addpath (dir);
  if (exist ("netjac") != 3)
    error ("netjac:test", "netjac.oct was not found in %s", dir);
  endif
endfunction
