/*
 * Prepares SVG documents and turns them into PNG images with an external converter. SanitizeSVG
 * parses a document, strips elements, attributes and style text by fixed rules and writes it out
 * again; EnsureSVGDimensions works on plain text and adds a size where none is found.
 * Renderer::Render looks in a cache, lets concurrent calls for one key share a single rendering,
 * and limits how many converters run at once. RunWithInput starts the process, feeds it and
 * collects its output under a time and size limit. The renderer's cache, flights, slot count and
 * run count are all guarded by mu_.
 */
#include "internal/iconrender/iconrender.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>
#include <re2/re2.h>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/base/work_pool.h"

// Handed to the converter, which thus runs with the environment of this process.
extern char** environ;

namespace lantix::iconrender {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes from 0x80 up.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The local part of a qualified name ("svg:script" -> "script"), lower-cased.
std::string LocalName(const char* name) {
  std::string_view n(name);
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return Lower(n);
}

// The value as a browser compares it: without white space and control characters,
// lower-cased.
std::string Squeezed(std::string_view v) {
  // For example, " Java\nScript:" becomes "javascript:", so a scheme split by line breaks or tabs
  // is still found by a plain search.
  std::string out;
  for (unsigned char c : v) {
    if (c <= 0x20 || c == 0x7f) continue;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

bool CarriesScriptURL(std::string_view v) {
  std::string s = Squeezed(v);
  // Entity-decoded already by the parser; "&#" cannot hide a scheme here.
  return s.find("javascript:") != std::string::npos || s.find("vbscript:") != std::string::npos ||
         s.find("data:text/html") != std::string::npos || s.find("data:image/svg") != std::string::npos;
}

// Accepts a reference into the same document ("#a") or an embedded raster image of a listed type.
// The semicolon is part of each prefix, so "data:image/png,..." does not match, and neither does a
// relative path such as "pic.png".
bool IsSafeReference(std::string_view v) {
  std::string s = Squeezed(v);
  // An empty reference names nothing to keep.
  if (s.empty()) return false;
  if (s.front() == '#') return true;
  for (const char* ok : {"data:image/png;", "data:image/jpeg;", "data:image/jpg;", "data:image/gif;",
                         "data:image/webp;"}) {
    if (s.starts_with(ok)) return true;
  }
  return false;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Whether `s` holds `word` (lower case) at `pos`, compared without regard to case.
bool WordAt(std::string_view s, size_t pos, std::string_view word) {
  // Needs pos <= s.size(), as the subtraction would otherwise wrap; the callers pass an index
  // inside the text.
  if (s.size() - pos < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(s[pos + k])) != word[k]) return false;
  return true;
}

// Style text with every url() that leaves the document, every @import and every
// script-bearing expression removed. One pass over the text per step, so a hostile
// document costs time in proportion to its length and no stack.
std::string CleanStyle(std::string_view css) {
  // "@import" up to and with the next ";" (or the end) goes.
  std::string s;
  s.reserve(css.size());
  for (size_t i = 0; i < css.size();) {
    if (css[i] == '@' && WordAt(css, i, "@import")) {
      // The 7 is the length of "@import". "@import a;b{}" leaves "b{}", and with no semicolon the
      // rest of the text is dropped.
      size_t semi = css.find(';', i + 7);
      if (semi == std::string_view::npos) break;
      i = semi + 1;
      continue;
    }
    s.push_back(css[i++]);
  }
  // url( [quote] target [same quote] ): kept when the target stays in the document,
  // else "none". A reference that does not end as that form (a browser still reads an
  // unterminated one) gives "none" for the rest of the text.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // The match is on the letters alone, so the end of a longer word such as "curl(" is treated as
    // a reference too.
    if (!WordAt(s, i, "url")) {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i + 3;
    while (j < s.size() && IsSpace(s[j])) ++j;
    // Without a bracket this is ordinary text. Only one character is copied, and the scan goes on
    // right behind it.
    if (j >= s.size() || s[j] != '(') {
      out.push_back(s[i++]);
      continue;
    }
    ++j;
    while (j < s.size() && IsSpace(s[j])) ++j;
    char quote = 0;
    if (j < s.size() && (s[j] == '\'' || s[j] == '"')) quote = s[j++];
    // The target ends at the first bracket or quote of either kind. In url("a'b") it stops at the
    // single quote, which is not the opening one, so the reference counts as not closed.
    size_t begin = j;
    while (j < s.size() && s[j] != ')' && s[j] != '\'' && s[j] != '"') ++j;
    std::string_view target(s.data() + begin, j - begin);
    bool closed = false;
    if (quote == 0 || (j < s.size() && s[j] == quote)) {
      if (quote) ++j;
      while (j < s.size() && IsSpace(s[j])) ++j;
      closed = j < s.size() && s[j] == ')';
    }
    if (!closed) {
      out.append("none");
      break;
    }
    ++j;
    // Here j is just past the closing bracket. A kept reference is copied as written, spaces and
    // quotes included: url( "#g" ) stays the same, while url(pic.png) becomes none.
    if (IsSafeReference(target) && !CarriesScriptURL(target)) out.append(s, i, j - i);
    else out.append("none");
    i = j;
  }
  // A removal can join the text around it into a new rule ("@imp@import a;ort b;"):
  // style text that still imports is dropped whole.
  const std::string squeezed = Squeezed(out);
  // The search runs on squeezed text, so white space inside "expression (" does not matter.
  // Callers take the empty result as an order to drop: the attribute goes, or the style element is
  // left without text.
  if (CarriesScriptURL(out) || squeezed.find("expression(") != std::string::npos ||
      squeezed.find("@import") != std::string::npos)
    return "";
  return out;
}

bool DangerousElement(const std::string& local) {
  static const char* kNames[] = {"script", "foreignobject", "iframe", "embed", "object", "handler",
                                 "listener", "audio", "video", "set", "animate", "animatemotion",
                                 "animatetransform", "discard", "feimage"};
  // Animations can rewrite href attributes after sanitising; feImage loads references.
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return local == n; });
}

// Cleans the children of one node; the elements kept are handed to `descend` to be
// cleaned in turn (no recursion: a document may nest as deep as its size allows).
void CleanChildren(pugi::xml_node node, std::vector<pugi::xml_node>& descend) {
  for (pugi::xml_node child = node.first_child(); child;) {
    // Taken before the switch, because the child may be removed and its links are then gone. The
    // attribute loop below does the same.
    pugi::xml_node next = child.next_sibling();
    switch (child.type()) {
      case pugi::node_element: {
        std::string local = LocalName(child.name());
        if (DangerousElement(local)) {
          node.remove_child(child);
          break;
        }
        for (pugi::xml_attribute a = child.first_attribute(); a;) {
          pugi::xml_attribute next_attr = a.next_attribute();
          std::string an = LocalName(a.name());
          // Matches by prefix, so any attribute whose local name starts with "on" goes, whether or
          // not it names a known event.
          bool drop = an.starts_with("on") || CarriesScriptURL(a.value());
          if (!drop && (an == "href" || an == "src")) drop = !IsSafeReference(a.value());
          if (!drop && an == "style") {
            std::string cleaned = CleanStyle(a.value());
            if (cleaned.empty()) drop = true;
            else a.set_value(cleaned.c_str());
          }
          // Presentation attributes may point at paint servers elsewhere: url(#id) only.
          if (!drop && Squeezed(a.value()).find("url(") != std::string::npos) {
            std::string cleaned = CleanStyle(a.value());
            // Other attributes are not rewritten: fill="url(#g)" comes back unchanged and stays,
            // while fill="url(other.svg#g)" would become "none", so the whole attribute is
            // removed.
            if (cleaned != a.value()) drop = true;
          }
          if (drop) child.remove_attribute(a);
          a = next_attr;
        }
        // A picture whose reference was unsafe (or that never had one) goes with it.
        if (local == "image") {
          bool linked = false;
          for (pugi::xml_attribute a = child.first_attribute(); a; a = a.next_attribute()) {
            if (LocalName(a.name()) == "href") linked = true;
          }
          if (!linked) {
            node.remove_child(child);
            break;
          }
        }
        if (local == "style") {
          // Copied before the children are removed, since the text belongs to them. Only the first
          // text or CDATA child is read; the element ends up with one text node or none, so there
          // is nothing to descend into.
          std::string text = child.text().get();
          std::string cleaned = CleanStyle(text);
          while (child.first_child()) child.remove_child(child.first_child());
          if (!cleaned.empty()) child.append_child(pugi::node_pcdata).set_value(cleaned.c_str());
          break;
        }
        descend.push_back(child);
        break;
      }
      case pugi::node_pi:
      case pugi::node_doctype:
      case pugi::node_declaration:
        node.remove_child(child);
        break;
      default:
        break;
    }
    child = next;
  }
}

// An explicit stack takes the place of recursion. Handles on it stay valid because a node is
// pushed only once it is sure to be kept, and later steps remove only children of the node being
// cleaned.
void CleanNode(pugi::xml_node root) {
  std::vector<pugi::xml_node> pending{root};
  while (!pending.empty()) {
    pugi::xml_node n = pending.back();
    pending.pop_back();
    CleanChildren(n, pending);
  }
}

struct StringWriter final : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

Result<std::string> SanitizeSVG(std::string_view svg) {
  // The size is checked first, so an oversized document is neither searched nor parsed.
  if (svg.size() > kMaxSVGBytes) return Fail(Code::kInvalid, "svg document too large");
  pugi::xml_document doc;
  // No DOCTYPE: entity declarations could expand without bound or name outside files.
  if (svg.find("<!DOCTYPE") != std::string_view::npos || svg.find("<!ENTITY") != std::string_view::npos)
    return Fail(Code::kInvalid, "svg document must not declare a document type");
  pugi::xml_parse_result r =
      doc.load_buffer(svg.data(), svg.size(), pugi::parse_default & ~pugi::parse_pi & ~pugi::parse_doctype);
  if (!r) return Fail(Code::kInvalid, std::string("svg document is not well-formed XML: ") + r.description());
  pugi::xml_node root = doc.document_element();
  if (!root || LocalName(root.name()) != "svg") return Fail(Code::kInvalid, "document root is not an svg element");
  // Starts at the document rather than at the root element: CleanChildren cleans the children of
  // its node, so the root's own attributes are covered only this way.
  CleanNode(doc);
  StringWriter w;
  // Raw format adds no indentation or line breaks, which could change the text content.
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return w.out;
}

std::string EnsureSVGDimensions(std::string_view svg_in) {
  // RE2: matching time linear in the document, whatever it holds.
  static const re2::RE2 kWidth(R"((?i)\bwidth\s*=)");
  static const re2::RE2 kViewBox(R"((?i)viewBox=["']([^"']+)["'])");
  static const re2::RE2 kSVG(R"((?i)(<svg\b))");
  std::string svg(svg_in);
  if (re2::RE2::PartialMatch(svg, kWidth)) return svg;
  int w = 200, h = 200;
  std::string box;
  if (re2::RE2::PartialMatch(svg, kViewBox, &box)) {
    std::istringstream in(box);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    // With the box "0 0 23.5 48" the fields are split at white space, and the size becomes 24 by
    // 48. Any other number of fields keeps 200 by 200.
    if (fields.size() == 4) {
      auto parse = [](const std::string& t, int fallback) {
        try {
          size_t used = 0;
          double d = std::stod(t, &used);
          // The whole field has to be a number: stod would read "48px" as 48, but it stops after
          // two of the four characters, so the fallback is used.
          if (used != t.size() || !std::isfinite(d)) return fallback;
          // A size past what an int holds keeps the default rather than overflowing.
          if (std::ceil(d) > 1e9 || std::ceil(d) < -1e9) return fallback;
          return static_cast<int>(std::ceil(d));
        } catch (const std::exception&) {
          return fallback;
        }
      };
      w = parse(fields[2], 200);
      h = parse(fields[3], 200);
    }
  }
  re2::RE2::GlobalReplace(&svg, kSVG, "\\1 width=\"" + std::to_string(w) + "\" height=\"" + std::to_string(h) + "\"");
  return svg;
}

// Built once on first use; the language makes that initialisation thread-safe. The string is never
// freed, so the reference holds until the process ends.
const std::string& FallbackPNG() {
  static const std::string* png = [] {
    auto* out = new std::string();
    constexpr int kSize = 256;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = p ? png_create_info_struct(p) : nullptr;
    // libpng reports errors with longjmp, which lands here with a non-zero value. The two pointer
    // tests come first because png_jmpbuf needs an existing struct.
    if (!p || !info || setjmp(png_jmpbuf(p))) {
      png_destroy_write_struct(&p, &info);
      return out;
    }
    png_set_write_fn(
        p, out,
        [](png_structp s, png_bytep data, png_size_t n) {
          static_cast<std::string*>(png_get_io_ptr(s))->append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
    png_set_IHDR(p, info, kSize, kSize, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    // One row of 256 * 3 = 768 bytes, three per pixel, serves for all rows as the image has a
    // single colour. Pixel 2, for example, fills bytes 6 to 8.
    std::vector<uint8_t> row(kSize * 3);
    for (int x = 0; x < kSize; ++x) {
      row[x * 3] = 0x9C;
      row[x * 3 + 1] = 0xA3;
      row[x * 3 + 2] = 0xAF;
    }
    for (int y = 0; y < kSize; ++y) png_write_row(p, row.data());
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
  }();
  return *png;
}

// Runs a program with `input` on its standard input and returns what it writes to standard output.
// A single poll loop serves all three streams, because writing everything first could deadlock
// once both sides have full buffers. Success needs end of output, exit status 0 and both limits
// kept.
Result<std::string> RunWithInput(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                                 std::string_view input, std::chrono::milliseconds timeout, size_t max_output) {
  // The input travels over a socket so that a converter that exits without reading
  // it gives EPIPE on send (MSG_NOSIGNAL), never a SIGPIPE that would end the process.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0) return Fail(Code::kInternal, "create socket");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return Fail(Code::kInternal, "create pipe");
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return Fail(Code::kInternal, "create pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // All descriptors are close-on-exec, and only these copies at 0, 1 and 2 reach the child. If it
  // inherited the parent's end of the socket, it would never see the end of its own input.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // Its complaints travel in the failure message (the first few KiB of them).
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a timeout also ends anything the converter started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited across a spawn; an empty one keeps signals blocked in the calling
  // thread from being blocked in the converter.
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH for the program and returns the error number itself rather than setting errno.
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child's ends have to be closed here, or the parent would keep the output pipe open itself
  // and never read its end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    return Fail(Code::kUnavailable, "start " + program + ": " + std::strerror(rc));
  }
  // Non-blocking, so that a read or send after poll cannot hold the loop past its deadline.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
  int efd = err_pipe[0];
  std::string err_text;
  constexpr size_t kMaxErrText = 4096;
  auto until = std::chrono::steady_clock::now() + timeout;
  size_t written = 0;
  int wfd = in_pipe[1];
  // With nothing to send, closing at once gives the converter its end of input.
  if (input.empty()) {
    close(wfd);
    wfd = -1;
  }
  std::string out;
  bool too_much = false, timed_out = false;
  int rfd = out_pipe[0];
  while (rfd >= 0) {
    // Cancellation and time-out are handled alike, and both are reported as kDeadlineExceeded.
    if (ctx.Done() || std::chrono::steady_clock::now() >= until) {
      timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    fds[n++] = {rfd, POLLIN, 0};
    int wi = -1, ei = -1;
    if (wfd >= 0) wi = n, fds[n++] = {wfd, POLLOUT, 0};
    if (efd >= 0) ei = n, fds[n++] = {efd, POLLIN, 0};
    // Waits at most 50 ms, so a cancelled context is noticed soon even when no stream moves. After
    // EINTR the revents fields are still 0 and the round does nothing.
    int pr = poll(fds, n, 50);
    if (pr < 0 && errno != EINTR) break;
    if (ei >= 0 && (fds[ei].revents & (POLLIN | POLLHUP | POLLERR))) {
      char ebuf[4096];
      ssize_t r = read(efd, ebuf, sizeof ebuf);
      if (r > 0) {
        // With 4000 bytes kept and 500 read, 96 are added. Once 4096 are kept nothing more is, but
        // reading goes on so that the converter does not block on a full pipe.
        err_text.append(ebuf, std::min<size_t>(static_cast<size_t>(r), kMaxErrText - std::min(kMaxErrText, err_text.size())));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(efd);
        efd = -1;
      }
    }
    if (wi >= 0 && (fds[wi].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = send(wfd, input.data() + written, std::min<size_t>(input.size() - written, 65536), MSG_NOSIGNAL);
      if (w > 0) written += static_cast<size_t>(w);
      // The converter no longer reads. The rest of the input counts as sent, and its output and
      // exit status decide the result.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        close(wfd);
        wfd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t r = read(rfd, buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
        // Tested after the append, so the buffer can pass the limit by at most one read of 64 KiB
        // before the run is given up.
        if (out.size() > max_output) {
          too_much = true;
          break;
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(rfd);
        rfd = -1;
      }
    }
  }
  if (wfd >= 0) close(wfd);
  if (rfd >= 0) close(rfd);
  // What it wrote to standard error after closing its output (no waiting for more).
  if (efd >= 0) {
    char ebuf[4096];
    ssize_t r;
    // The descriptor is non-blocking, so an empty pipe returns -1 and ends the loop even if some
    // process still holds the other end.
    while (err_text.size() < kMaxErrText && (r = read(efd, ebuf, sizeof ebuf)) > 0)
      err_text.append(ebuf, std::min<size_t>(static_cast<size_t>(r), kMaxErrText - err_text.size()));
    close(efd);
  }
  while (!err_text.empty() && std::isspace(static_cast<unsigned char>(err_text.back()))) err_text.pop_back();
  int status = 0;
  if (timed_out || too_much) {
    // A negative pid addresses the whole process group, whose id equals the child's pid. The
    // waitpid after it reaps the child, which would otherwise stay as a zombie.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (too_much) return Fail(Code::kInvalid, program + " output exceeds its limit");
    return Fail(Code::kDeadlineExceeded, program + " did not finish in time");
  }
  // Output closed: the converter is ending; bound the wait for its exit too.
  while (true) {
    // Polled without blocking, because a process can close its output and still keep running.
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= until || ctx.Done()) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return Fail(Code::kDeadlineExceeded, program + " did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by a signal fails as well. The number shown is the raw wait status, so on Linux exit
  // code 1 reads as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail(Code::kInternal, program + " failed (status " + std::to_string(status) + ")" +
                                     (err_text.empty() ? "" : ": " + err_text));
  return out;
}

// ---- renderer ----

struct Renderer::Flight {
  bool done = false;
  Result<std::string> result = Fail(Code::kInternal, "rendering did not finish");
  std::condition_variable cv;
};

Renderer::Renderer(RendererOptions opts) : opts_(std::move(opts)) {
  int slots = opts_.slots;
  // A positive setting is taken as it is. Otherwise 4 usable cores give 4 slots, 64 give 8, and a
  // count of 0 still gives 1, without which no rendering could start.
  if (slots <= 0) {
    // The cores this process may run on, not those of the machine.
    slots = static_cast<int>(std::min<size_t>(processorCount(), 8));
    slots = std::clamp(slots, 1, 8);
  }
  free_slots_ = slots;
}

std::optional<std::string> Renderer::Cached(const std::string& key) const {
  std::lock_guard l(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  // Returns a copy, as a reference into the cache could be gone once the lock is released.
  return it->second;
}

// Drops only the stored image. A rendering of this key already under way still stores its result
// when it ends.
void Renderer::Forget(const std::string& key) {
  std::lock_guard l(mu_);
  cache_.erase(key);
}

int64_t Renderer::Runs() const {
  std::lock_guard l(mu_);
  return runs_;
}

bool Renderer::acquireSlot(const Context& ctx, std::chrono::steady_clock::time_point until) {
  std::unique_lock l(mu_);
  while (free_slots_ == 0) {
    if (ctx.Done() || std::chrono::steady_clock::now() >= until) return false;
    // Cancelling a context does not signal slot_cv_, so the wait is cut into 50 ms pieces to look
    // at ctx and the deadline again.
    slot_cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  --free_slots_;
  // Counts slots taken, so conversions that fail later are included, while cached and shared
  // answers are not.
  ++runs_;
  return true;
}

void Renderer::releaseSlot() {
  {
    std::lock_guard l(mu_);
    ++free_slots_;
  }
  slot_cv_.notify_one();
}

Result<std::string> Renderer::runConverter(const Context& ctx, std::string_view svg, int width_px) {
  // A width of 64 gives the arguments "-w 64 -f png"; the document goes in on standard input and
  // the image comes back on standard output.
  auto out = RunWithInput(ctx, opts_.converter, {"-w", std::to_string(width_px), "-f", "png"}, svg, opts_.timeout,
                          opts_.max_output_bytes);
  if (!out) return out;
  // Exit status 0 alone is not enough: the output has to begin with the eight-byte PNG signature
  // before it can reach the cache.
  if (out->size() < 8 || out->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
    return Fail(Code::kInternal, opts_.converter + " wrote no PNG");
  return out;
}

// The key alone selects the answer, so it has to differ whenever the document or the width does;
// otherwise a caller gets the image stored for another one.
Result<std::string> Renderer::Render(const Context& ctx, const std::string& key, std::string_view svg, int width_px) {
  // Bounds the wait for a slot or for a shared rendering. The converter has its own limit of
  // opts_.timeout, which starts when it is launched.
  auto until = std::chrono::steady_clock::now() + 2 * opts_.timeout;
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::unique_lock l(mu_);
    // Cache and flights are looked up under one lock, and the leader updates both under one lock,
    // so a caller cannot fall between them and render again.
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    auto f = flights_.find(key);
    if (f != flights_.end()) {
      flight = f->second;
    } else {
      flight = std::make_shared<Flight>();
      flights_[key] = flight;
      leader = true;
    }
    if (!leader) {
      while (!flight->done) {
        if (ctx.Done() || std::chrono::steady_clock::now() >= until)
          return Fail(Code::kDeadlineExceeded, "waiting for a shared rendering");
        flight->cv.wait_for(l, std::chrono::milliseconds(50));
      }
      // Failures are shared too, including one caused by the leader's own cancelled context.
      return flight->result;
    }
  }
  // From here the leader must reach the block that ends the flight. A return in between would
  // leave it in flights_, and later callers of the key would wait until their deadline.
  Result<std::string> result = Fail(Code::kDeadlineExceeded, "no render slot became free in time");
  if (svg.size() > kMaxSVGBytes) {
    result = Fail(Code::kInvalid, "svg document too large to render");
  } else if (acquireSlot(ctx, until)) {
    result = runConverter(ctx, svg, width_px);
    releaseSlot();
  }
  {
    std::lock_guard l(mu_);
    // Only successes are stored, so the next call after a failure tries again.
    if (result) cache_[key] = *result;
    flight->result = result;
    flight->done = true;
    // Callers still waiting hold their own shared_ptr, so the flight outlives its removal from the
    // map.
    flights_.erase(key);
  }
  flight->cv.notify_all();
  return result;
}

}  // namespace lantix::iconrender
