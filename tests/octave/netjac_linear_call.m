## The fifteen inputs of a call on the linear neuron over Q samples with one mask, as a cell.
function in = netjac_linear_call (Q, blockSize)
  [description, params] = netjac_linear_neuron ();
  x = 0.1 * (0:Q-1);
  t = 1 - 0.2 * (0:Q-1);
  ws = zeros (netjac_workspace_size (description, blockSize), 1);
  in = {params, [], [], x, [], [], t, [], ones(1, Q), Q, 1, 1, description, ws, blockSize};
endfunction
