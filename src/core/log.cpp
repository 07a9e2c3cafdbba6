#include "core/log.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/chrono.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quarn::core {

namespace {

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

// The line spdlog just formatted on this thread, for the captures.
thread_local std::string tls_line;

// Keeps the formatted line (without its line end) so captures see the very stamp
// that went to stderr.
class LastLineSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    tls_line.assign(buf.data(), buf.size());
    while (!tls_line.empty() && (tls_line.back() == '\n' || tls_line.back() == '\r')) {
      tls_line.pop_back();
    }
  }
  void flush_() override {}
};

spdlog::logger& Logger() {
  // Never destroyed: threads may still log while the process exits.
  static auto* logger = [] {
    auto* l = new spdlog::logger("quarn", {std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                                           std::make_shared<LastLineSink>()});
    l->set_pattern(kPattern, spdlog::pattern_time_type::local);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::info);
    return l;
  }();
  return *logger;
}

struct Captures {
  std::mutex mu;  // guards list
  std::vector<LogCapture*> list;
};

Captures& ActiveCaptures() {
  static auto* c = new Captures;
  return *c;
}

// One line per call, as Go's logger does: a single trailing newline is dropped.
std::string_view TrimNewline(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

}  // namespace

void LogLine(std::string_view message) {
  message = TrimNewline(message);
  Captures& caps = ActiveCaptures();
  std::scoped_lock lock(caps.mu);
  // Under the capture lock, so a capture sees lines in the order stderr got them.
  Logger().log(spdlog::level::info, spdlog::string_view_t(message.data(), message.size()));
  for (LogCapture* c : caps.list) {
    std::scoped_lock clock(c->mu_);
    c->lines_.push_back(tls_line);
  }
}

std::string FormatLogLine(std::string_view message) {
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm local {};
  localtime_r(&now, &local);
  return fmt::format("{:%Y/%m/%d %H:%M:%S} {}", local, TrimNewline(message));
}

LogCapture::LogCapture() {
  Captures& caps = ActiveCaptures();
  std::scoped_lock lock(caps.mu);
  caps.list.push_back(this);
}

LogCapture::~LogCapture() {
  Captures& caps = ActiveCaptures();
  std::scoped_lock lock(caps.mu);
  caps.list.erase(std::remove(caps.list.begin(), caps.list.end(), this), caps.list.end());
}

std::vector<std::string> LogCapture::Lines() const {
  std::scoped_lock lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view needle) const {
  std::scoped_lock lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace quarn::core
