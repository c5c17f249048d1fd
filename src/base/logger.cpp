#include "base/logger.h"

#include <cstdio>
#include <mutex>

#include "base/hex.h"
#include "base/text.h"

namespace vexa::base {

namespace {

std::mutex& stdoutMutex() {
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

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::None:
      break;
  }
  return "";
}

bool needsQuoting(std::string_view value) {
  for (unsigned char c : value) {
    if (c <= ' ' || c == '=' || c == '"') return true;
  }
  // Covers invalid UTF-8 as well.
  return hasTerminalControls(value);
}

}  // namespace

Logger::Logger() : sink_(std::make_shared<Sink>(writeStdout)) {}

Logger::Logger(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

void Logger::Msg(std::string_view text, std::source_location where) const {
  Log(Level::None, {{"msg", std::string(text)}}, where);
}

void Logger::Err(std::string_view text, std::source_location where) const {
  Log(Level::None, {{"err", std::string(text)}}, where);
}

void Logger::Error(std::string_view text, std::source_location where) const {
  Log(Level::Error, {{"msg", std::string(text)}}, where);
}

void Logger::Log(Level level, std::vector<Field> fields, std::source_location where) const {
  if (level == Level::Debug) return;
  std::string line;
  if (level != Level::None) {
    line += "level=";
    line += levelName(level);
    line += ' ';
  }
  line += "caller=";
  line += logfmtValue(baseName(where.file_name()) + ":" + std::to_string(where.line()));
  for (const Field& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    line += logfmtValue(field.value);
  }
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
