// The built-in library modules that programs include by file name.
#pragma once

// The module's source text (a constant: never change or free it), or null when
// no built-in module has exactly that file name.
const char* builtin_module_text(const char* name);

// The prefix to suggest for a module that clashes with another one when both
// are included without prefixes, or null when the module has none of its own.
const char* builtin_module_prefix(const char* name);
