// The .desktop entry reader and the Exec line's expansion, after the desktop
// entry rules: one [Desktop Entry] group of Key=Value lines, string escapes in
// values, double-quoted arguments in Exec and its field codes.
#include <cctype>
#include <cstdint>

#include "workspace/workspace.h"

namespace workspace {

namespace {

// Carriage return is stripped only at the end, so a file with CRLF line ends reads like one with
// LF. The result is a view into the caller's text, not a copy.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// \s \n \t \r \\ of a string value.
std::string unescapeValue(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A backslash that ends the value has nothing to escape, so it fails this test and is
        // copied as it stands.
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char c = v[++i];
            switch (c) {
                case 's':
                    out += ' ';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '\\':
                    out += '\\';
                    break;
                default:
                    // Both characters stay, because Exec is unescaped twice: here and then inside
                    // quotes in ExpandExec. Four backslashes in a quoted argument of the file
                    // become two here and one there, while \" passes through unchanged and is
                    // resolved by ExpandExec.
                    out += '\\';
                    out += c;
                    break;  // kept for the Exec quoting rules
            }
        } else {
            out += v[i];
        }
    }
    return out;
}

// Exact match: "True" or "1" count as false.
bool isTrue(std::string_view v) { return v == "true"; }

}  // namespace

// Walks the text once, line by line, and yields nothing unless the group is there with
// Type=Application, a Name and an Exec. A repeated key overwrites the earlier one. Hidden entries
// are still returned, since callers decide on them, and id and file are left for readEntry to fill
// in.
std::optional<DesktopEntry> ParseDesktopEntry(std::string_view text) {
    DesktopEntry e;
    bool inGroup = false, seenGroup = false, application = false;
    std::size_t pos = 0;
    // A last line without a newline sets end to the size and pos to one past it, which ends the
    // loop. After a final newline pos equals the size, and the extra round sees an empty line and
    // skips it.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // A header without its closing bracket rejects the whole file, even when it belongs to
            // another group.
            if (line.back() != ']') return std::nullopt;
            // Any other header switches reading off, so the Name and Exec of a later group cannot
            // overwrite those of the main one.
            inGroup = line == "[Desktop Entry]";
            if (inGroup) {
                if (seenGroup) return std::nullopt;  // the group twice
                seenGroup = true;
            }
            continue;
        }
        if (!inGroup) continue;
        // Only the first '=' splits: "Exec=app --x=1" gives the key "Exec" and the value "app
        // --x=1".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        // Localised keys (Name[de]) are not read: the plain key is the fallback.
        if (key == "Type")
            application = value == "Application";
        else if (key == "Name")
            e.name = unescapeValue(value);
        else if (key == "Exec")
            e.exec = unescapeValue(value);
        else if (key == "Icon")
            e.icon = unescapeValue(value);
        else if (key == "NoDisplay")
            e.noDisplay = isTrue(value);
        else if (key == "Hidden")
            e.hidden = isTrue(value);
    }
    if (!seenGroup || !application || e.name.empty() || e.exec.empty()) return std::nullopt;
    return e;
}

// Works on bytes, not characters, so a UTF-8 letter stored as C3 A9 comes out as %C3%A9. Bytes
// listed in keep pass through besides the unreserved ones.
std::string PercentEncode(std::string_view text, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Char may be signed; without the cast a byte from 0x80 up would give a negative index
        // into hex.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.' || c == '~' || keep.find(ch) != std::string_view::npos;
        if (plain) {
            out += ch;
        } else {
            out += '%';
            // High half first, then low: a blank, 0x20, gives '2' and '0', hence %20.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string FileUri(const std::filesystem::path& path) { return "file://" + PercentEncode(path.string(), "/"); }

// Splits first and expands afterwards, so a file name with blanks stays one argument and is never
// split or unquoted itself. Bad quoting, an unknown code or an empty program yields nothing rather
// than a partial command.
std::optional<std::vector<std::string>> ExpandExec(std::string_view exec, const std::vector<std::string>& files) {
    // Split into arguments: blanks separate, double quotes group, and inside
    // quotes a backslash escapes " ` $ and \.
    struct Arg {
        std::string text;
        bool quoted = false;
    };
    std::vector<Arg> args;
    std::size_t i = 0;
    while (i < exec.size()) {
        while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
        if (i >= exec.size()) break;
        Arg a;
        // Quoted and bare pieces that touch join up: a"b c"d is the single argument "ab cd".
        // Outside quotes a backslash is an ordinary character.
        while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') {
            if (exec[i] == '"') {
                // Marks the whole argument, so a '%' anywhere in it is later copied literally. It
                // also lets "" through as an empty argument.
                a.quoted = true;
                ++i;
                bool closed = false;
                while (i < exec.size()) {
                    const char c = exec[i];
                    if (c == '"') {
                        closed = true;
                        ++i;
                        break;
                    }
                    if (c == '\\') {
                        if (i + 1 >= exec.size()) return std::nullopt;
                        const char n = exec[i + 1];
                        if (n != '"' && n != '`' && n != '$' && n != '\\') return std::nullopt;
                        a.text += n;
                        i += 2;
                        continue;
                    }
                    a.text += c;
                    ++i;
                }
                if (!closed) return std::nullopt;
            } else {
                a.text += exec[i++];
            }
        }
        args.push_back(std::move(a));
    }
    // The program itself is never a field code.
    if (args.empty() || (!args[0].quoted && args[0].text.find('%') != std::string::npos)) return std::nullopt;

    std::vector<std::string> out;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& t = args[k].text;
        // A whole-argument list code becomes one argument per file.
        if (!args[k].quoted && (t == "%F" || t == "%U")) {
            // With no files the argument disappears; with two, "app %F" becomes three arguments.
            for (const std::string& f : files) out.push_back(t == "%U" ? FileUri(f) : f);
            continue;
        }
        if (!args[k].quoted && (t == "%i" || t == "%c" || t == "%k")) continue;
        std::string r;
        bool dropped = false;
        for (std::size_t j = 0; j < t.size(); ++j) {
            if (t[j] != '%' || args[k].quoted) {
                r += t[j];
                continue;
            }
            if (j + 1 >= t.size()) return std::nullopt;
            const char code = t[++j];
            switch (code) {
                case '%':
                    r += '%';
                    break;
                case 'f':
                    // Only the first file is used here; launchArgv calls once per file when
                    // several are given.
                    if (files.empty())
                        dropped = true;
                    else
                        r += files.front();
                    break;
                case 'u':
                    if (files.empty())
                        dropped = true;
                    else
                        r += FileUri(files.front());
                    break;
                case 'F':
                case 'U':
                case 'i':
                case 'c':
                case 'k':
                case 'd':
                case 'D':
                case 'n':
                case 'N':
                case 'v':
                case 'm':
                    dropped = true;  // not allowed inside an argument, or deprecated: dropped
                    break;
                default:
                    return std::nullopt;
            }
        }
        // With no files a bare %f vanishes, but "--file=%f" stays as "--file=". An empty quoted
        // argument was not dropped and is kept.
        if (dropped && r.empty()) continue;
        out.push_back(std::move(r));
    }
    if (out.empty() || out.front().empty()) return std::nullopt;
    return out;
}

}  // namespace workspace
