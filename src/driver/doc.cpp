// corvc doc: the Markdown documentation of one source file, made from its
// comments and top-level declarations line by line, without parsing: the
// comment at the top of the file, section headings from stand-alone comments,
// and each fn, struct, union, enum and const with the comment written above it.
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "driver/tools.h"

// Builds a Markdown text in one pass over the lines of a source file and writes it to a file or to
// standard output. cmd_doc gathers comment lines in pending, and the next line that isn't a
// comment decides their fate: top text, a section heading, the description of a declaration, or
// nothing. The flags top_done and code_seen tell these cases apart. The small helpers recognize
// words, blanks, ruled lines and the ends of bodies by their characters alone.
static bool doc_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static bool doc_blank(char c) {
    return c == ' ' || c == '\t';
}

// The character after the word must not continue it: "enum" matches in "enum Color" but not in
// "enumerate". That character is read only after a full match, so a short text isn't overrun.
bool word_at(const char* text, const char* word) {
    size_t length = strlen(word);
    return strncmp(text, word, length) == 0 && !doc_word_char(text[length]);
}

// Points into the file's text without owning it, so the text must outlive the lines.
struct DocLine {
    const char* start;
    size_t raw_length;   // up to the '\n'
    size_t length;       // without a final '\r'
};

// The file's lines: every '\n' ends one, and a last line without one counts
// when it is not empty.
static DocLine* doc_split_lines(const char* text, size_t* count) {
    size_t capacity = 64, n = 0;
    DocLine* lines = (DocLine*)xmalloc(capacity * sizeof(DocLine));
    const char* p = text;
    while (*p) {
        const char* eol = strchr(p, '\n');
        size_t raw = eol ? (size_t)(eol - p) : strlen(p);
        if (n == capacity) {
            capacity *= 2;
            lines = (DocLine*)xrealloc(lines, capacity * sizeof(DocLine));
        }
        lines[n].start = p;
        lines[n].raw_length = raw;
        // For "ab\r\n" the raw length is 3 and the length 2.
        lines[n].length = raw > 0 && p[raw - 1] == '\r' ? raw - 1 : raw;
        n++;
        p += raw;
        if (*p == '\n') p++;
    }
    *count = n;
    return lines;
}

// A comment text of only '-', '=' and blanks draws a rule and says nothing.
static bool doc_rule_text(const char* text, size_t length) {
    // An empty comment is not a rule: it stays in the pending text as an empty line and so keeps
    // paragraphs apart.
    if (length == 0) return false;
    for (size_t i = 0; i < length; i++)
        if (text[i] != '-' && text[i] != '=' && text[i] != ' ') return false;
    return true;
}

// The first word of a struct's, union's or enum's last line.
static bool doc_closes_body(const DocLine* line) {
    size_t i = 0;
    while (i < line->length && doc_blank(line->start[i])) i++;
    // Copied because a DocLine has no terminator of its own, which word_at needs.
    std::string rest(line->start + i, line->length - i);
    return word_at(rest.c_str(), "endstruct") || word_at(rest.c_str(), "endunion") ||
           word_at(rest.c_str(), "endenum");
}

// The first argument that isn't part of -o is the source, and further ones are ignored. Returns 1
// on wrong usage or a failed read or write, else 0.
int cmd_doc(int argc, char** argv) {
    const char* source = nullptr;
    const char* out_path = nullptr;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
            out_path = argv[++i];
        } else if (!source) {
            source = argv[i];
        }
    }
    if (!source) {
        fprintf(stderr,
                "Usage: corvc doc FILE.cvh [-o FILE.md]\n"
                "  the documentation of FILE in Markdown: the comment at its top, then each\n"
                "  fn, struct, union, enum and const with the comment written above it\n");
        return 1;
    }
    if (out_path && same_file(out_path, source)) {
        fprintf(stderr, "corvc doc: the documentation would be written over its source '%s' -- name another file "
                        "with -o\n", source);
        return 1;
    }
    char msg[600];
    // A NUL byte would silently end the document early: such a file is refused.
    char* text = read_source(source, msg, sizeof msg);
    if (!text) {
        fprintf(stderr, "corvc doc: %s\n", msg);
        return 1;
    }

    std::string doc;
    const char* base = source;
    for (const char* p = source; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    doc += "# ";
    doc += base;
    doc += "\n\n";

    size_t count = 0;
    DocLine* lines = doc_split_lines(text, &count);
    std::string pending;
    bool has_pending = false, top_done = false, code_seen = false;
    int entries = 0;
    // Each pending line ends in a newline, so the closing fence starts on its own line.
    auto write_top = [&]() {
        doc += "```\n";
        doc += pending;
        doc += "```\n\n";
        top_done = true;
    };
    for (size_t i = 0; i < count; i++) {
        const DocLine* line = &lines[i];
        std::string whole(line->start, line->length);
        const char* s = whole.c_str();
        // Only comments that start in the first column count. An indented one is handled as code
        // below.
        if (s[0] == '/' && s[1] == '/') {
            const char* comment = s + 2;
            if (*comment == ' ') comment++;
            size_t length = strlen(comment);
            if (!doc_rule_text(comment, length)) {
                pending.append(comment, length);
                pending += '\n';
                has_pending = true;
            }
            continue;
        }
        // An empty line cuts a comment off from what follows. Before any code, the first such
        // comment becomes the top text and later ones are dropped. After code it becomes a
        // heading, with its first line as the title and the rest as text below.
        if (line->length == 0) {
            if (has_pending) {
                if (!top_done && !code_seen) {
                    write_top();
                } else if (code_seen) {
                    doc += "## ";
                    doc += pending;
                    doc += '\n';
                }
            }
            pending.clear();
            has_pending = false;
            continue;
        }
        // With no top text yet, a comment directly above the first code line is taken for it, so
        // that line's declaration gets no description.
        if (has_pending && !top_done && !code_seen) {
            write_top();
            pending.clear();
            has_pending = false;
        }
        if (!doc_blank(s[0]) && !word_at(s, "hidden")) {
            static const char* const modifiers[] = {"hidden", "packed", "stdcall", "cdecl"};
            const char* p = s;
            // Passes repeat until one skips nothing, so modifiers may come in any order: "cdecl
            // packed struct" loses cdecl in the first pass and packed in the second.
            for (bool skipped = true; skipped;) {
                skipped = false;
                for (const char* m : modifiers) {
                    size_t length = strlen(m);
                    if (strncmp(p, m, length) == 0 && doc_blank(p[length])) {
                        p += length;
                        while (doc_blank(*p)) p++;
                        skipped = true;
                    }
                }
            }
            bool body = word_at(p, "struct") || word_at(p, "union") || word_at(p, "enum");
            if (body || word_at(p, "fn") || word_at(p, "const")) {
                doc += "### `";
                doc += p;
                doc += "`\n\n";
                if (body) {
                    doc += "```\n";
                    // The heading shows the line without its modifiers, while the block shows it
                    // whole.
                    doc += whole;
                    doc += '\n';
                    while (i + 1 < count) {
                        // Advancing i here keeps the outer loop from reading the body's lines as
                        // declarations or comments. Without a closing word the body runs to the
                        // end of the file.
                        const DocLine* next = &lines[++i];
                        doc.append(next->start, next->raw_length);
                        doc += '\n';
                        if (doc_closes_body(next)) break;
                    }
                    doc += "```\n\n";
                }
                if (has_pending) {
                    doc += pending;
                    doc += '\n';
                }
                entries++;
            }
        }
        code_seen = true;
        // Any code line uses up the pending comment, so a description has to stand directly above
        // its declaration.
        pending.clear();
        has_pending = false;
    }
    free(lines);
    free(text);

    if (out_path) {
        if (!write_whole_file(out_path, doc.data(), doc.size())) {
            fprintf(stderr, "corvc doc: cannot write '%s'\n", out_path);
            return 1;
        }
        fprintf(stderr, "corvc doc: wrote %s (%d entries)\n", out_path, entries);
        return 0;
    }
    bool ok = fwrite(doc.data(), 1, doc.size(), stdout) == doc.size();
    // fwrite may only fill the buffer, so a full disk can first show up in the flush.
    if (fflush(stdout) != 0 || !ok) {
        fprintf(stderr, "corvc doc: cannot write '%s'\n", "<standard output>");
        return 1;
    }
    return 0;
}
