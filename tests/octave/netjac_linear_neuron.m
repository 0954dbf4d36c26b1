## -*- texinfo -*-
## @deftypefn {} {[@var{description}, @var{params}] =} netjac_linear_neuron ()
## The smallest complete description: one linear neuron with a learned bias and a learned
## dot-product weight from one input of one row (93 words, no delays, no processing), and a
## parameter vector for it.  Word k of the description is element k + 1 here.
## @end deftypefn
function [description, params] = netjac_linear_neuron ()
  w = zeros (93, 1, "int64");
  w([3 4 5 6] + 1) = 1;
  h = 7;                                   # the NetworkHeader
  w(h + [1 2 3 6 8 9 11 13 14 19 23] + 1) = 1;
  w(h + 1 + 1) = 2;                        # numParams
  w(38 + 2 + 1) = 1;
  w(44 + [0 2] + 1) = 1;
  w(44 + 3 + 1) = 7;
  w(49 + [0 2] + 1) = 1;
  w(59 + [0 2 3 4] + 1) = 1;
  iw = 64;                                 # the input weight record
  w(iw + [0 9 11 13] + 1) = 1;
  w(iw + 8 + 1) = 2;
  description = struct ("long", w, "double", zeros (0, 1));
  params = [0.5; -0.25];
endfunction
