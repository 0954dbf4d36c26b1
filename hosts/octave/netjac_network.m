## -*- texinfo -*-
## @deftypefn  {} {@var{net} =} netjac_network (@var{definition})
## @deftypefnx {} {@var{net} =} netjac_network (@var{definition}, @var{targets})
## @deftypefnx {} {@var{net} =} netjac_network (@var{definition}, @var{targets}, @var{seed})
## Build a network from its JSON definition, given as a file name or as the JSON text itself.
##
## @var{targets} (outputRows x columns, the layout of netjac's targets) is needed only when a
## processing step is fitted to the data; pass @code{[]} otherwise.  @var{seed} (default 1)
## seeds the initial parameters.
##
## @var{net} has the fields @code{description} (the structure netjac takes), @code{params}
## (initial parameters), @code{numParams}, @code{inputRows}, @code{outputRows},
## @code{delayStates}, @code{inputLayout}, @code{errorWeightsSize}, @code{inputNames},
## @code{layerNames}, @code{paramBlocks} (one element per weight matrix or bias vector, with its
## 0-based @code{offset} in @code{params}) and @code{definition} (the definition with fitted
## steps written out).  The workspace size for a block size is
## @code{netjac_workspace_size (net.description, blockSize)}.
##
## A bad definition raises the error @qcode{"netjac:definition"}, whose message names the field.
## @end deftypefn
function net = netjac_network (definition, targets = [], seed = 1)
  if (nargin < 1)
    print_usage ();
  endif
  if (! ischar (definition) || ! isrow (definition))
    error ("netjac:argumentClass", "netjac_network: DEFINITION must be a file name or JSON text");
  endif
  text = strtrim (definition);
  if (isempty (text) || text(1) != "{")
    if (! exist (definition, "file"))
      error ("netjac:definition", "netjac_network: no such definition file: %s", definition);
    endif
    text = fileread (definition);
  endif
  net = __netjac_build__ (text, targets, seed);
endfunction
