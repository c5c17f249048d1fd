/*
 * Logger turns each event into one logfmt line: an optional level, the caller as file base name
 * and line, then one key and its value. The finished line goes to a sink that every copy of the
 * handle shares. The default sink writes under one process-wide mutex and flushes, so lines from
 * different threads stay whole. logfmtValue leaves plain values as they are and otherwise quotes
 * and escapes them.
 */
#include "base/logger.h"

#include <cstdio>
#include <mutex>

#include "base/hex.h"
#include "base/text.h"

namespace vexa::base {

namespace {

std::mutex& stdoutMutex() {
  // A function-local static exists before any logger writes, whatever order static objects are
  // built in.
  static std::mutex mutex;
  return mutex;
}

// Through stdio, not write(2), so that log lines keep their place among the
// prompts and tables the launchers print with stdio.
void writeStdout(std::string_view line) {
  std::lock_guard lock(stdoutMutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool needsQuoting(std::string_view value) {
  for (unsigned char c : value) {
    // Space, every C0 byte, '=' and '"' would break the key=value split, so each one forces
    // quoting.
    if (c <= ' ' || c == '=' || c == '"') return true;
  }
  // Covers invalid UTF-8 as well.
  return hasTerminalControls(value);
}

}  // namespace

Logger::Logger() : sink_(std::make_shared<Sink>(writeStdout)) {}

Logger::Logger(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

void Logger::Msg(std::string_view text, std::source_location where) const {
  write("", "msg", text, where);
}

void Logger::Err(std::string_view text, std::source_location where) const {
  write("", "err", text, where);
}

void Logger::Error(std::string_view text, std::source_location where) const {
  write("error", "msg", text, where);
}

void Logger::write(std::string_view level, std::string_view key, std::string_view text,
                   const std::source_location& where) const {
  std::string line;
  if (!level.empty()) {
    line += "level=";
    line += level;
    line += ' ';
  }
  line += "caller=";
  // The caller goes through logfmtValue too, so a file name with a space cannot split the field.
  line += logfmtValue(baseName(where.file_name()) + ":" + std::to_string(where.line()));
  line += ' ';
  line += key;
  line += '=';
  line += logfmtValue(text);
  line += '\n';
  (*sink_)(line);
}

std::string logfmtValue(std::string_view value) {
  if (!needsQuoting(value)) return std::string(value);
  std::string out = "\"";
  size_t i = 0;
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t len = decodeUtf8(value.substr(i), cp);
      if (len == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // C1 controls and the bidirectional controls are shown as escapes, so
      // that a value cannot act on the terminal or reorder the line.
      if (actsOnTerminal(cp)) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
          out += hexDigit(cp >> shift);
      } else {
        out.append(value.substr(i, len));
      }
      i += len;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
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
        if (isControlCharacter(c)) {
          out += "\\u00";
          out += hexDigit(c >> 4);
          out += hexDigit(c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace vexa::base
