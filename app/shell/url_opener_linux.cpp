#include "app/shell/url_opener.hpp"

#include <chrono>
#include <cstdlib>

#include "support/process.hpp"

namespace corvalin::shell {

namespace {

constexpr auto opener_time_limit = std::chrono::seconds(10);

class ProgramUrlOpener final : public UrlOpener {
 public:
  explicit ProgramUrlOpener(std::string program) : program_(std::move(program)) {}

  Result<void, std::string> open_url(std::string_view url) override {
    auto output = support::run(support::Command{program_, {std::string(url)}, {}}, opener_time_limit);
    if (!output) return make_unexpected(output.error());
    if (output->timed_out) return make_unexpected(std::string("the URL opener did not finish"));
    if (!output->status.success()) return make_unexpected("the URL opener failed: " + output->status.to_string());
    return {};
  }

 private:
  std::string program_;
};

}  // namespace

std::shared_ptr<UrlOpener> system_url_opener() {
  std::string program = "xdg-open";
#ifdef CORVALIN_TEST_DOOR
  if (const char* stand_in = std::getenv("CORVALIN_URL_OPENER"); stand_in && *stand_in) program = stand_in;
#endif
  return std::make_shared<ProgramUrlOpener>(std::move(program));
}

}  // namespace corvalin::shell
