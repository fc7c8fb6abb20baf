#pragma once
// Loopback stand-ins for the web search vendors, answering in each one's wire format: a
// results page for DuckDuckGo, JSON for Tavily, Brave, Perplexity and SearXNG. Each fake is an
// HttpTestServer with the vendor's path scripted; tests point the vendor's base URL at it.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.hpp"

namespace kestovan::test {

struct FakeHit {
  std::string title;
  std::string url;
  std::string snippet;
};

// DuckDuckGo's plain HTML results page: redirect links carry the target in "uddg=".
inline std::string ddg_page(const std::vector<FakeHit>& hits) {
  std::string page = "<!DOCTYPE html><html><body><div class=\"serp\">";
  for (const auto& h : hits) {
    std::string encoded;
    for (unsigned char c : h.url) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
        encoded += static_cast<char>(c);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 15];
      }
    }
    page +=
        "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=" + encoded +
        "&amp;rut=abc\">" + h.title + "</a></h2>";
    if (!h.snippet.empty())
      page += "<a class=\"result__snippet\" href=\"//duckduckgo.com/l/?uddg=" + encoded + "\">" + h.snippet + "</a>";
    page += "</div>";
  }
  return page + "</div></body></html>";
}

inline std::string tavily_answer(const std::vector<FakeHit>& hits, std::string answer = {}) {
  nlohmann::json doc = {{"query", "q"}, {"results", nlohmann::json::array()}, {"response_time", 0.5}};
  if (!answer.empty()) doc["answer"] = answer;
  for (const auto& h : hits)
    doc["results"].push_back({{"title", h.title}, {"url", h.url}, {"content", h.snippet}, {"score", 0.9}});
  return doc.dump();
}

inline std::string brave_answer(const std::vector<FakeHit>& hits) {
  nlohmann::json doc = {{"type", "search"}, {"web", {{"type", "search"}, {"results", nlohmann::json::array()}}}};
  for (const auto& h : hits)
    doc["web"]["results"].push_back(
        {{"title", h.title}, {"url", h.url}, {"description", h.snippet}, {"language", "en"}});
  return doc.dump();
}

inline std::string perplexity_answer(std::string answer, std::vector<std::string> citations) {
  nlohmann::json doc = {
      {"id", "cmpl-1"},
      {"model", "sonar"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", answer}}}}}},
      {"citations", citations}};
  return doc.dump();
}

inline std::string searxng_config(std::vector<std::string> categories) {
  return nlohmann::json{{"categories", categories}, {"engines", nlohmann::json::array()}}.dump();
}

inline std::string searxng_answer(const std::string& query, const std::vector<FakeHit>& hits) {
  nlohmann::json doc = {{"query", query}, {"number_of_results", hits.size()}, {"results", nlohmann::json::array()}};
  for (const auto& h : hits)
    doc["results"].push_back({{"url", h.url}, {"title", h.title}, {"content", h.snippet}, {"engine", "x"}});
  return doc.dump();
}

}  // namespace kestovan::test
