## -*- texinfo -*-
## @deftypefn {} {@var{text} =} __netjac_definition_text__ (@var{definition}, @var{function})
## The JSON text of a definition given as a file name or as the text itself (starting with
## @code{@{}); errors name @var{function}.
## @end deftypefn
function text = __netjac_definition_text__ (definition, fn)
  if (! ischar (definition) || ! isrow (definition))
    error ("netjac:argumentClass", "%s: input 1 (definition) must be a file name or the JSON text", fn);
  endif
  text = strtrim (definition);
  if (isempty (text) || text(1) != "{")
    if (! exist (definition, "file"))
      error ("netjac:definition", "%s: no such definition file: %s", fn, definition);
    endif
    text = fileread (definition);
  endif
endfunction
