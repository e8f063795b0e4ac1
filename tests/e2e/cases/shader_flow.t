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
a.cv:5:3: shader error: expected '(' and the vertex inputs, like vertex(position: vec2)
     5 |   vertex
       |   ^~~~~~
a.cv:5:3: shader error: expected 'endvertex'
     5 |   vertex
       |   ^~~~~~
a.cv:5:3: shader error: the vertex stage must return the position (a vec4) on every path
     5 |   vertex
       |   ^~~~~~
--- absent out.vert.glsl

=== the five files of a shader: uniforms read by their kind, widened numbers, matrices through mul in HLSL
$ corvc --shader e.cv glow out
--- file e.cv
shader glow
  uniforms
    tint: vec3
    t: f32
    m: mat4
  enduniforms
  vertex(pos: vec4, n: vec3)
    varying shade: vec3
    var k: f32 = 0.1 + 2 + 1e20
    shade = mix(n, tint, 0.5) * t * k
    return m * pos + 2.0 * m * pos
  endvertex
  fragment
    return vec4(shade, 1.0)
  endfragment
endshader
--- stderr
corvc: wrote out.vert.glsl
corvc: wrote out.frag.glsl
corvc: wrote out.hlsl
corvc: wrote out.vert.spv
corvc: wrote out.frag.spv
--- written out.vert.glsl
#version 330
layout(std140) uniform VURUniforms {
    vec4 u_tint;
    vec4 u_t;
    mat4 u_m;
};
layout(location = 0) in vec4 a_pos;
layout(location = 1) in vec3 a_n;
out vec3 v_shade;
void main() {
    float l0_k = ((0.1 + 2.0) + 1e+20);
    v_shade = ((mix(a_n, u_tint.xyz, vec3(0.5)) * u_t.x) * l0_k);
    { gl_Position = ((u_m * a_pos) + ((2.0 * u_m) * a_pos)); gl_Position.z = 2.0 * gl_Position.z - gl_Position.w; return; }
}
--- written out.frag.glsl
#version 330
layout(std140) uniform VURUniforms {
    vec4 u_tint;
    vec4 u_t;
    mat4 u_m;
};
in vec3 v_shade;
layout(location = 0) out vec4 vur_color;
void main() {
    { vur_color = vec4(v_shade, 1.0); return; }
}
--- written out.hlsl
cbuffer VURUniforms : register(b0) {
    float4 u_tint;
    float4 u_t;
    column_major float4x4 u_m;
};
struct VURVertexIn {
    float4 a_pos : TEXCOORD0;
    float3 a_n : TEXCOORD1;
};
struct VURVarying {
    float4 vur_position : SV_Position;
    float3 v_shade : TEXCOORD0;
};
VURVarying vs_main(VURVertexIn vur_in) {
    VURVarying vur_out = (VURVarying)0;
    float l0_k = ((0.1 + 2.0) + 1e+20);
    vur_out.v_shade = ((lerp(vur_in.a_n, u_tint.xyz, ((float3)(0.5))) * u_t.x) * l0_k);
    { vur_out.vur_position = (mul(u_m, vur_in.a_pos) + mul((2.0 * u_m), vur_in.a_pos)); return vur_out; }
}
float4 ps_main(VURVarying vur_in) : SV_Target {
    return float4(vur_in.v_shade, 1.0);
}
--- exists out.vert.spv
--- exists out.frag.spv

=== a shader without uniforms has no uniform block; one that only discards still declares its colour and, in HLSL, ends with a value
$ corvc --shader e.cv plain pl
--- file e.cv
shader plain
  vertex(pos: vec4)
    return pos
  endvertex
  fragment
    discard
  endfragment
endshader
--- stderr
corvc: wrote pl.vert.glsl
corvc: wrote pl.frag.glsl
corvc: wrote pl.hlsl
corvc: wrote pl.vert.spv
corvc: wrote pl.frag.spv
--- written pl.vert.glsl
#version 330
layout(location = 0) in vec4 a_pos;
void main() {
    { gl_Position = a_pos; gl_Position.z = 2.0 * gl_Position.z - gl_Position.w; return; }
}
--- written pl.frag.glsl
#version 330
layout(location = 0) out vec4 vur_color;
void main() {
    discard;
}
--- written pl.hlsl
struct VURVertexIn {
    float4 a_pos : TEXCOORD0;
};
struct VURVarying {
    float4 vur_position : SV_Position;
};
VURVarying vs_main(VURVertexIn vur_in) {
    VURVarying vur_out = (VURVarying)0;
    { vur_out.vur_position = vur_in.a_pos; return vur_out; }
}
float4 ps_main(VURVarying vur_in) : SV_Target {
    discard;
    return (float4)0;
}

=== a shader with errors writes nothing: every error is reported
$ corvc --shader e.cv glow out
? 1
--- file e.cv
shader glow
  uniforms
    tint: vec3
    tint: vec4
  enduniforms
  vertex(pos: vec4)
    return tint
  endvertex
  fragment
    return vec4(1.0)
  endfragment
endshader
--- stderr
e.cv:4:5: shader error: 'tint' is already declared
     4 |     tint: vec4
       |     ^~~~
e.cv:7:5: shader error: the vertex stage returns the position, a vec4 (not vec3)
     7 |     return tint
       |     ^~~~~~
--- absent out.vert.glsl
--- absent out.frag.glsl
--- absent out.hlsl
--- absent out.vert.spv
--- absent out.frag.spv

=== files that cannot be written: the first is named and the command fails
$ corvc --shader e.cv plain gone/pl
? 1
--- file e.cv
shader plain
  vertex(pos: vec4)
    return pos
  endvertex
  fragment
    discard
  endfragment
endshader
--- stderr
corvc: cannot write 'gone/pl.vert.glsl'
--- absent gone

=== a program with a shader block reaches its compiled forms and layouts under the block's name
$ corvc --check p.cv
--- file p.cv
shader glow
  uniforms
    tint: vec3
    t: f32
  enduniforms
  texture albedo: nearest
  vertex(pos: vec2)
    varying uv: vec2
    uv = pos
    return vec4(pos, 0.0, 1.0)
  endvertex
  fragment
    return sample(albedo, uv) * vec4(tint, t)
  endfragment
endshader
var u: glow.Uniforms
u.t = 1.5
u.t__pad[2] = 0.0
u.tint[2] = 0.5
u.tint__pad = 0.0
var s: *glow.Source = glow.source() as *glow.Source
var words: u64 = s.spirv_vs_words + s.spirv_fs_words + s.stride + s.uniform_bytes + s.depth
var first: u32 = s.spirv_vs[0]
var text: str = glow.glsl_vertex()
var both: str = str_concat(glow.glsl_fragment(), glow.hlsl())
--- stderr
corvc: p.cv is correct -- no errors

=== --dbg logs the shader block's step
$ corvc --check --dbg p.cv --target=linux64
--- file p.cv
shader glow
  uniforms
    tint: vec3
    t: f32
  enduniforms
  vertex(pos: vec2)
    varying uv: vec2
    uv = pos
    return vec4(pos, 0.0, 1.0)
  endvertex
  fragment
    return vec4(uv, 0.0, 1.0)
  endfragment
endshader
--- stderr
[info {MS} ms] corvc: compiling 'p.cv' for 64-bit Linux (--check: nothing will be built)
[info {MS} ms] read p.cv: 225 bytes, 15 lines
[info {MS} ms] lexing: 46 tokens, 0 error(s)
[info {MS} ms] shader p.cv: 1 input(s), 1 varying(s), 2 uniform(s); SPIR-V 166 + 149 words
[info {MS} ms] parsing: 1 top-level declarations, 0 error(s)
[info {MS} ms] included <program>#<shader glow>
[info {MS} ms] includes: 2 file(s) in all, 11 declarations
[info {MS} ms] corvc's own code: MathLib (212 declarations) and the runtime (165)
[info {MS} ms] checking: 0 error(s), 0 warning(s)
corvc: p.cv is correct -- no errors
