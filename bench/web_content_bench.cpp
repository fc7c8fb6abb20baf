// HTML to Markdown on real documentation pages and on a 4 MiB page of 10,000 comments, beside
// gumbo's parse plus a walk over its text nodes (the least an HTML parser-based conversion
// does) on the same input in the same run. Each case reports the process CPU time per
// iteration (getrusage: every thread counts).

#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kestovan/runtime/web/web_content.hpp"
#include "process_cpu.hpp"

namespace {

using kestovan::bench::process_cpu_us;

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KESTOVAN_SOURCE_DIR) + "/libs/kestovan-runtime/tests/fixtures/web/" + name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A discussion page: 10,000 comments, each with markup and an HTML comment, about 4 MiB.
std::string comment_page() {
  std::string page = "<!DOCTYPE html><html><head><title>Thread</title><style>p{}</style></head><body><main>";
  for (int i = 0; i < 10000; ++i) {
    page += "<div class=\"comment\"><!-- comment " + std::to_string(i) + " -->";
    page += "<p><strong>user" + std::to_string(i) + "</strong> wrote:</p>";
    page += "<blockquote>Earlier text &amp; a <a href=\"/c/" + std::to_string(i) + "\">link</a></blockquote>";
    page += "<p>" + std::string(300, 'x') + " <em>emphasis</em> <code>code()</code></p>";
    page += "<ul><li>one</li><li>two</li></ul></div>\n";
  }
  return page + "</main></body></html>";
}

void walk_text(const GumboNode* node, std::size_t& chars) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
    chars += std::char_traits<char>::length(node->v.text.text);
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
  const GumboVector& children = node->type == GUMBO_NODE_ELEMENT ? node->v.element.children : node->v.document.children;
  for (unsigned i = 0; i < children.length; ++i) walk_text(static_cast<const GumboNode*>(children.data[i]), chars);
}

template <class Fn>
void run_measured(benchmark::State& state, const std::string& html, Fn fn) {
  double before = process_cpu_us();
  for (auto _ : state) fn(html);
  state.counters["cpu_us_per_iter"] =
      benchmark::Counter((process_cpu_us() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}

void register_page(const std::string& name, std::string html) {
  auto shared = std::make_shared<std::string>(std::move(html));
  benchmark::RegisterBenchmark(("html_to_markdown/" + name).c_str(), [shared](benchmark::State& s) {
    run_measured(s, *shared,
                 [](const std::string& h) { benchmark::DoNotOptimize(kestovan::runtime::web::html_to_markdown(h)); });
  });
  benchmark::RegisterBenchmark(("gumbo_parse_and_text_walk/" + name).c_str(), [shared](benchmark::State& s) {
    run_measured(s, *shared, [](const std::string& h) {
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, h.data(), h.size());
      std::size_t chars = 0;
      walk_text(out->document, chars);
      benchmark::DoNotOptimize(chars);
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  register_page("handbook_page", read_fixture("handbook_role_of_distributions.html"));
  register_page("python_tutorial_page", read_fixture("python_tutorial_appetite.html"));
  register_page("comments_4mib", comment_page());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
