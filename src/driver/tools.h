// The source tools (corvc fmt, doc and new): the pieces other files and the
// tests reach.
#pragma once

// The text laid out the standard way: each line re-indented by two blanks per
// block level, trailing white space cut, runs of blank lines limited, exactly
// one final newline (or nothing for a text of blank lines). Owned.
char* format_source(const char* text);

// True when text begins with word and the character after it is neither a
// letter, a digit nor '_'.
bool word_at(const char* text, const char* word);
