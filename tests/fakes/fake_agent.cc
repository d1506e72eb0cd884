// fake_agent: a scripted stand-in for the Pi coding agent in RPC mode, for
// tests. It prints canned event lines on standard output and reads prompt
// lines from standard input, one JSON object per line like the real agent.
//
// The script is the file named by $FAKE_AGENT_SCRIPT, else
// $PI_CODING_AGENT_DIR/fake-agent.script. Every prompt line read is appended
// to $FAKE_AGENT_LOG when that is set. Command-line arguments are accepted
// and ignored (see @args).
//
// Script format, one item per line:
//   - Lines before the first "@prompt" run at start-up.
//   - "@prompt" starts a block: the agent first reads one line from standard
//     input (the prompt), then runs the block's lines. Blocks answer prompts
//     in order. After the last block, further prompts are read and ignored.
//   - End of standard input while waiting for a prompt ends the agent with
//     status 0, as closing stdin ends the real agent.
//   - Any line not starting with "@" or "#" is printed as it stands, with a
//     newline. "#" lines are comments; empty lines are skipped.
// Directives:
//   @prompt            start the next block (see above)
//   @echo              print the last prompt line read, unchanged
//   @exit N            exit at once with status N
//   @ignore-sigterm    ignore SIGTERM from now on
//   @stall             stop doing anything until killed
//   @sleep MS          sleep MS milliseconds
//   @wait-eof          read standard input until it ends
//   @args              print {"type":"args","args":[...]} (our arguments)
//   @env NAME          print {"type":"env","name":"NAME","value":"..."};
//                      "value" is null when NAME is unset
//   @pid               print {"type":"pid","pid":N}
//   @fds               print {"type":"fds","fds":[...]}: our open descriptors
//   @raw TEXT          print TEXT with \n, \r and \\ decoded, no newline added
//   @stderr TEXT       write TEXT, decoded as for @raw, to standard error
//   @repeat N LINE     print LINE N times
//   @bigline N         print a line of N 'x' bytes
//   @touch PATH        flush standard output, then create the file PATH
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void emit(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void emitLine(const std::string& text) { emit(text + "\n"); }

std::string decodeEscapes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string logPath;

// Reads one prompt line; false at end of input.
bool readPrompt(std::string& line) {
  std::fflush(stdout);
  if (!std::getline(std::cin, line)) return false;
  if (!logPath.empty()) {
    std::ofstream log(logPath, std::ios::app);
    log << line << "\n";
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string script_path;
  if (const char* s = std::getenv("FAKE_AGENT_SCRIPT")) {
    script_path = s;
  } else if (const char* dir = std::getenv("PI_CODING_AGENT_DIR")) {
    script_path = std::string(dir) + "/fake-agent.script";
  }
  if (const char* l = std::getenv("FAKE_AGENT_LOG")) logPath = l;
  std::ifstream script(script_path);
  if (!script) {
    std::fprintf(stderr, "Error: fake_agent: cannot open script %s\n",
                 script_path.c_str());
    return 1;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(script, l);) lines.push_back(l);
  script.close();

  std::string prompt;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '@') {
      emitLine(line);
      continue;
    }
    size_t space = line.find(' ');
    std::string cmd = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (cmd == "@prompt") {
      if (!readPrompt(prompt)) return 0;
    } else if (cmd == "@echo") {
      emitLine(prompt);
    } else if (cmd == "@exit") {
      std::fflush(stdout);
      std::_Exit(std::atoi(rest.c_str()));
    } else if (cmd == "@ignore-sigterm") {
      signal(SIGTERM, SIG_IGN);
    } else if (cmd == "@stall") {
      std::fflush(stdout);
      for (;;) pause();
    } else if (cmd == "@sleep") {
      std::fflush(stdout);
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::atoi(rest.c_str())));
    } else if (cmd == "@wait-eof") {
      std::string ignored;
      while (readPrompt(ignored)) {
      }
    } else if (cmd == "@args") {
      std::string out = "{\"type\":\"args\",\"args\":[";
      for (size_t i = 0; i < args.size(); ++i)
        out += (i ? "," : "") + jsonString(args[i]);
      emitLine(out + "]}");
    } else if (cmd == "@env") {
      const char* v = std::getenv(rest.c_str());
      emitLine("{\"type\":\"env\",\"name\":" + jsonString(rest) +
               ",\"value\":" + (v ? jsonString(v) : std::string("null")) + "}");
    } else if (cmd == "@pid") {
      emitLine("{\"type\":\"pid\",\"pid\":" + std::to_string(getpid()) + "}");
    } else if (cmd == "@fds") {
      std::string out = "{\"type\":\"fds\",\"fds\":[";
      DIR* d = opendir("/proc/self/fd");
      bool first = true;
      int own = d ? dirfd(d) : -1;
      while (d) {
        dirent* e = readdir(d);
        if (!e) break;
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        out += (first ? "" : ",") + std::string(e->d_name);
        first = false;
      }
      if (d) closedir(d);
      emitLine(out + "]}");
    } else if (cmd == "@raw") {
      emit(decodeEscapes(rest));
    } else if (cmd == "@stderr") {
      std::string text = decodeEscapes(rest);
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    } else if (cmd == "@repeat") {
      size_t sp = rest.find(' ');
      long n = std::atol(rest.substr(0, sp).c_str());
      std::string text = sp == std::string::npos ? "" : rest.substr(sp + 1);
      for (long i = 0; i < n; ++i) emitLine(text);
    } else if (cmd == "@bigline") {
      emitLine(std::string(std::strtoul(rest.c_str(), nullptr, 10), 'x'));
    } else if (cmd == "@touch") {
      std::fflush(stdout);
      std::ofstream(rest.c_str()) << "";
    } else {
      std::fprintf(stderr, "Error: fake_agent: unknown directive %s\n",
                   cmd.c_str());
      return 1;
    }
  }
  // Script done: keep reading (and ignoring) prompts until input ends.
  std::string ignored;
  while (readPrompt(ignored)) {
  }
  return 0;
}
