# corvc --shader FILE NAME OUTPREFIX: finding the named block and handing it to
# the shader compiler.

=== a shader source that cannot be opened
$ corvc --shader missing.cv glow out
? 1
--- stderr
corvc: cannot open 'missing.cv'

=== a source without the named block
$ corvc --shader a.cv other out
? 1
--- file a.cv
var x = 1
shader glow
  vertex
endshader
--- stderr
corvc: 'a.cv' has no `shader other ... endshader`

=== a block without its endshader is not a block
$ corvc --shader a.cv glow out
? 1
--- file a.cv
shader glow
  vertex
--- stderr
corvc: 'a.cv' has no `shader glow ... endshader`

=== lexer errors do not matter on this path; the found block reaches the shader compiler
$ corvc --shader a.cv glow out
? 1
--- file a.cv
var s = "broken
shader other
endshader
shader glow
  vertex
endshader
--- stderr
a.cv:5:3: shader error: shader blocks are not in this build of corvc yet
     5 |   vertex
       |   ^~~~~~
--- absent out.vert.glsl
