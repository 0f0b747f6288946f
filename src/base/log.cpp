/*
 * Hands out one logger per target, all writing through a single stdout sink. The environment
 * variable is parsed once, when the registry is first built, into a default level and a list of
 * prefix rules; a logger takes its threshold from these when it is created. The registry's mutex
 * covers both lookup and creation, so two threads asking for the same new target get the same
 * logger.
 */
#include "base/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace tavrin::log {
namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;  // prefix → level

  // The longest matching prefix wins, and >= lets the later of two equal rules win. A prefix must
  // end at a "::" boundary: a rule for a::b covers a::b and a::b::c but not a::bc.
  spdlog::level::level_enum level_for(std::string_view target) const {
    size_t best = 0;
    auto level = fallback;
    for (const auto& [prefix, lvl] : targets) {
      bool matches = target.starts_with(prefix) && (target.size() == prefix.size() ||
                                                    target.substr(prefix.size()).starts_with("::"));
      if (matches && prefix.size() >= best) {
        best = prefix.size();
        level = lvl;
      }
    }
    return level;
  }
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l = ascii_lower(s);
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn" || l == "warning") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

Filter parse_filter(const char* env) {
  Filter f;
  if (!env) return f;
  std::string_view rest(env);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    // An item without "=" is the default level if it reads as one, otherwise a target; an item
    // whose level is not recognised is dropped. With info,a::b=debug the fallback is info and a::b
    // gets debug.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item))
        f.fallback = *lvl;
      else
        f.targets.emplace_back(std::string(item), spdlog::level::trace);  // a bare target: all
    } else if (auto lvl = parse_level(item.substr(eq + 1))) {
      f.targets.emplace_back(std::string(item.substr(0, eq)), *lvl);
    }
  }
  return f;
}

// Upper-case, five-column level names: ERROR, " WARN", " INFO", DEBUG, TRACE.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's numeric level, so the order must follow its enum from trace to off.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN",
                                                 "ERROR", "CRIT ", "  OFF"};
    auto n = names[static_cast<int>(msg.level)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

struct Registry {
  std::mutex mu;
  Filter filter;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    filter = parse_filter(std::getenv("TAVRIN_LOG"));
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag is added first because set_pattern compiles the pattern at once and must already
    // know `*`. The Z is literal text, true only because the formatter uses UTC.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
    sink->set_formatter(std::move(formatter));
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

void init() { (void)registry(); }

spdlog::logger& get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return *it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  auto level = r.filter.level_for(target);
  logger->set_level(level);
  logger->flush_on(spdlog::level::trace);
  // Taken before the move empties `logger`. It stays valid after the lock is released because
  // entries are never removed from the map.
  auto& ref = *logger;
  r.loggers.emplace(std::string(target), std::move(logger));
  return ref;
}

}  // namespace tavrin::log
