## -*- texinfo -*-
## @deftypefn  {} {@var{net} =} netjac_network (@var{definition})
## @deftypefnx {} {@var{net} =} netjac_network (@var{definition}, @var{targets})
## @deftypefnx {} {@var{net} =} netjac_network (@var{definition}, @var{targets}, @var{seed})
## Build a network from its JSON definition, given as a file name or as the JSON text itself.
##
## @var{targets} (outputRows x numTimeSteps * numSamples, the layout of netjac's targets) is
## needed only when a processing step is fitted to the data; pass @code{[]} otherwise.  @var{seed} (default 1)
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
## A bad definition raises the error @qcode{"netjac:definition"}, whose message names the field;
## wrong inputs raise @qcode{"netjac:argumentCount"} or @qcode{"netjac:argumentClass"}.
## @end deftypefn

function varargout = netjac_network (varargin)
  ## varargin and varargout, so that wrong counts raise netjac:argumentCount.
  if (nargin < 1 || nargin > 3)
    error ("netjac:argumentCount", ...
           "%d inputs given; netjac_network takes 1 to 3 (definition, targets, seed)", nargin);
  endif
  if (nargout > 1)
    error ("netjac:argumentCount", "%d outputs requested; netjac_network returns 1 (net)", ...
           nargout);
  endif
  definition = varargin{1};
  targets = [];
  seed = 1;
  if (nargin >= 2)
    targets = varargin{2};
  endif
  if (nargin >= 3)
    seed = varargin{3};
  endif
  if (! ischar (definition) || ! isrow (definition))
    error ("netjac:argumentClass", "input 1 (definition) must be a file name or the JSON text");
  endif
  text = strtrim (definition);
  if (isempty (text) || text(1) != "{")
    if (! exist (definition, "file"))
      error ("netjac:definition", "netjac_network: no such definition file: %s", definition);
    endif
    text = fileread (definition);
  endif
  varargout{1} = __netjac_build__ (text, targets, seed);
endfunction
