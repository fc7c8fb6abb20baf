#include "kestovan/types/scheduler.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "support/values.hpp"

namespace kestovan::types {
namespace {

using kestovan::test::timestamp;

constexpr std::string_view kJobId = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
constexpr std::string_view kAgentId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

CronJob sample_job() {
  CronJob job;
  job.id = *CronJobId::from_str(kJobId);
  job.agent_id = *AgentId::from_str(kAgentId);
  job.name = "daily report";
  job.enabled = true;
  job.schedule = CronSchedule::Cron{"0 9 * * 1-5", "Europe/Paris"};
  job.action = CronAction::AgentTurn{"Write the report", std::nullopt, 120};
  job.delivery = CronDelivery::Channel{"telegram", "@ops"};
  job.created_at = timestamp("2026-03-01T09:00:00Z");
  job.next_run = timestamp("2026-03-02T09:00:00.5Z");
  return job;
}

// ---------------------------------------------------------------- job id

TEST(CronJobIdTest, NewIdsAreRandomVersion4AndReadFromEveryTextForm) {
  auto id = CronJobId::generate();
  EXPECT_EQ(id.uuid().version(), 4);
  EXPECT_EQ(id.to_string().size(), 36u);
  EXPECT_NE(id, CronJobId::generate());

  for (std::string_view form :
       {"6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB", "6f1c2d3e4a5b4c6d8e7f0123456789ab",
        "{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab}", "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"}) {
    auto parsed = CronJobId::from_str(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed->to_string(), kJobId) << form;
  }
  EXPECT_FALSE(CronJobId::from_str("6f1c2d3e-4a5b-4c6d-8e7f"));

  std::unordered_set<CronJobId> table{*CronJobId::from_str(kJobId)};
  EXPECT_TRUE(table.contains(*CronJobId::from_str("6F1C2D3E4A5B4C6D8E7F0123456789AB")));
}

// ---------------------------------------------------------------- golden forms

TEST(CronJobFormTest, TextFormKeepsDeclarationOrderAndGenericFormSortsKeys) {
  CronJob job = sample_job();
  const std::string text =
      R"({"id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","agent_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
      R"("name":"daily report","enabled":true,)"
      R"("schedule":{"kind":"cron","expr":"0 9 * * 1-5","tz":"Europe/Paris"},)"
      R"("action":{"kind":"agent_turn","message":"Write the report","model_override":null,"timeout_secs":120},)"
      R"("delivery":{"kind":"channel","channel":"telegram","to":"@ops"},)"
      R"("created_at":"2026-03-01T09:00:00Z","last_run":null,"next_run":"2026-03-02T09:00:00.500Z"})";
  EXPECT_EQ(job.to_json(), text);

  const std::string generic =
      R"({"action":{"kind":"agent_turn","message":"Write the report","model_override":null,"timeout_secs":120},)"
      R"("agent_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","created_at":"2026-03-01T09:00:00Z",)"
      R"("delivery":{"channel":"telegram","kind":"channel","to":"@ops"},"enabled":true,)"
      R"("id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab","last_run":null,"name":"daily report",)"
      R"("next_run":"2026-03-02T09:00:00.500Z","schedule":{"expr":"0 9 * * 1-5","kind":"cron","tz":"Europe/Paris"}})";
  EXPECT_EQ(job.to_json_value().dump(), generic);

  // Both forms read back to the same job, through the text reader and the generic reader.
  auto from_text = CronJob::from_json(text);
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  EXPECT_EQ(*from_text, job);
  auto from_generic = base::from_json_value<CronJob>(nlohmann::json::parse(generic));
  ASSERT_TRUE(from_generic) << from_generic.error().to_string();
  EXPECT_EQ(*from_generic, job);

  // The job file is pretty-printed with two-space indentation.
  EXPECT_EQ(job.to_json(2).substr(0, 50), "{\n  \"id\": \"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab\",\n");
}

// One variant of an enumeration with its text form (kind first) and generic form (kind in
// sorted place); both must read back, so "kind" is found wherever it stands.
template <class E>
struct FormCase {
  std::string label;
  E value;
  std::string text;
  std::string generic;
};

template <class E>
void check_forms(const std::vector<FormCase<E>>& cases,
                 std::function<std::expected<E, base::DecodeError>(const nlohmann::json&)> read_generic) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(base::to_json(c.value), c.text);
    EXPECT_EQ(base::to_json_value(c.value).dump(), c.generic);

    auto text_back = base::from_json<E>(c.generic);  // JSON text with "kind" not first
    ASSERT_TRUE(text_back) << text_back.error().to_string();
    EXPECT_EQ(*text_back, c.value);
    auto generic_back = read_generic(nlohmann::json::parse(c.text));
    ASSERT_TRUE(generic_back) << generic_back.error().to_string();
    EXPECT_EQ(*generic_back, c.value);

    // "kind" as the very last key.
    auto moved = nlohmann::ordered_json::parse(c.text);
    auto kind = moved["kind"];
    moved.erase("kind");
    moved["kind"] = kind;
    auto last_back = base::from_json<E>(moved.dump());
    ASSERT_TRUE(last_back) << moved.dump() << ": " << last_back.error().to_string();
    EXPECT_EQ(*last_back, c.value);
  }
}

TEST(CronJobFormTest, EverySchedule) {
  check_forms<CronSchedule>(
      {
          {"at", CronSchedule::At{timestamp("2026-03-01T09:00:00.123456Z")},
           R"({"kind":"at","at":"2026-03-01T09:00:00.123456Z"})",
           R"({"at":"2026-03-01T09:00:00.123456Z","kind":"at"})"},
          {"every", CronSchedule::Every{3600}, R"({"kind":"every","every_secs":3600})",
           R"({"every_secs":3600,"kind":"every"})"},
          {"cron without tz", CronSchedule::Cron{"*/15 * * * *", std::nullopt},
           R"({"kind":"cron","expr":"*/15 * * * *","tz":null})", R"({"expr":"*/15 * * * *","kind":"cron","tz":null})"},
      },
      read_cron_schedule);
}

TEST(CronJobFormTest, EveryAction) {
  check_forms<CronAction>(
      {
          {"system_event", CronAction::SystemEvent{"ping"}, R"({"kind":"system_event","text":"ping"})",
           R"({"kind":"system_event","text":"ping"})"},
          {"agent_turn", CronAction::AgentTurn{"hi", "fast-model", std::nullopt},
           R"({"kind":"agent_turn","message":"hi","model_override":"fast-model","timeout_secs":null})",
           R"({"kind":"agent_turn","message":"hi","model_override":"fast-model","timeout_secs":null})"},
          {"workflow_run", CronAction::WorkflowRun{"wf-1", "in", 300},
           R"({"kind":"workflow_run","workflow_id":"wf-1","input":"in","timeout_secs":300})",
           R"({"input":"in","kind":"workflow_run","timeout_secs":300,"workflow_id":"wf-1"})"},
          {"plix_run",
           CronAction::PlixRun{"prog.plix", "/tmp/w", std::nullopt, std::nullopt, true,
                               nlohmann::json::parse(R"({"z":1,"a":[true]})")},
           R"({"kind":"plix_run","program_path":"prog.plix","cwd":"/tmp/w","plix_binary":null,"timeout_secs":null,"json_output":true,"frame":{"a":[true],"z":1}})",
           R"({"cwd":"/tmp/w","frame":{"a":[true],"z":1},"json_output":true,"kind":"plix_run","plix_binary":null,"program_path":"prog.plix","timeout_secs":null})"},
          {"workspace_action",
           CronAction::WorkspaceAction{"deploy", {"--fast"}, {{"B", "2"}, {"A", "1"}}, "daemon", 60},
           R"({"kind":"workspace_action","action_name":"deploy","args":["--fast"],"env":{"A":"1","B":"2"},"mode":"daemon","timeout_secs":60})",
           R"({"action_name":"deploy","args":["--fast"],"env":{"A":"1","B":"2"},"kind":"workspace_action","mode":"daemon","timeout_secs":60})"},
          {"learning_aggregate", CronAction::LearningAggregate{true},
           R"({"kind":"learning_aggregate","all_agents":true})", R"({"all_agents":true,"kind":"learning_aggregate"})"},
      },
      read_cron_action);
}

TEST(CronJobFormTest, EveryDelivery) {
  check_forms<CronDelivery>(
      {
          {"none", CronDelivery::None{}, R"({"kind":"none"})", R"({"kind":"none"})"},
          {"channel", CronDelivery::Channel{"slack", "#ops"}, R"({"kind":"channel","channel":"slack","to":"#ops"})",
           R"({"channel":"slack","kind":"channel","to":"#ops"})"},
          {"last_channel", CronDelivery::LastChannel{}, R"({"kind":"last_channel"})", R"({"kind":"last_channel"})"},
          {"webhook", CronDelivery::Webhook{"https://example.com/hook"},
           R"({"kind":"webhook","url":"https://example.com/hook"})",
           R"({"kind":"webhook","url":"https://example.com/hook"})"},
      },
      read_cron_delivery);
}

// ---------------------------------------------------------------- reading

TEST(CronJobReadTest, DefaultsAbsentFieldsAndTimeForms) {
  auto lean = read_cron_action(nlohmann::json::parse(R"({"kind":"learning_aggregate"})"));
  ASSERT_TRUE(lean);
  EXPECT_FALSE(lean->get_if<CronAction::LearningAggregate>()->all_agents);

  auto plix = read_cron_action(nlohmann::json::parse(R"({"program_path":"p","kind":"plix_run"})"));
  ASSERT_TRUE(plix);
  EXPECT_EQ(*plix, (CronAction::PlixRun{"p", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}));

  auto ws = read_cron_action(nlohmann::json::parse(R"({"kind":"workspace_action","action_name":"a","mode":null})"));
  ASSERT_TRUE(ws);
  const auto* w = ws->get_if<CronAction::WorkspaceAction>();
  EXPECT_TRUE(w->args.empty());
  EXPECT_TRUE(w->env.empty());
  EXPECT_FALSE(w->mode);

  // A frame of any JSON kind reads; only validation insists on an object.
  auto framed = read_cron_action(nlohmann::json::parse(R"({"kind":"plix_run","program_path":"p","frame":[1,2]})"));
  ASSERT_TRUE(framed);
  EXPECT_EQ(*framed->get_if<CronAction::PlixRun>()->frame, nlohmann::json::parse("[1,2]"));

  // Other keys of a field-less variant are dropped.
  auto none = read_cron_delivery(nlohmann::json::parse(R"({"kind":"none","url":"https://x"})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->get_if<CronDelivery::None>());

  // The positional form: the kind, then the variant's fields in order.
  auto positional = read_cron_schedule(nlohmann::json::parse(R"(["cron","0 9 * * *","UTC"])"));
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, (CronSchedule{CronSchedule::Cron{"0 9 * * *", "UTC"}}));

  // An offset is converted to UTC and written back with "Z".
  auto at = read_cron_schedule(nlohmann::json::parse(R"({"kind":"at","at":"2026-03-01T11:00:00+02:00"})"));
  ASSERT_TRUE(at);
  EXPECT_EQ(base::to_json(*at), R"({"kind":"at","at":"2026-03-01T09:00:00Z"})");

  // Missing and null run times are both absent; writing gives null again. The id may come
  // in any text form and any key order.
  auto edited = nlohmann::ordered_json::parse(sample_job().to_json());
  edited.erase("id");
  edited.erase("last_run");
  edited["next_run"] = nullptr;
  edited["created_at"] = "2026-03-01T09:00:00.123456Z";
  edited["id"] = "6F1C2D3E4A5B4C6D8E7F0123456789AB";
  auto job = CronJob::from_json(edited.dump());
  ASSERT_TRUE(job) << job.error().to_string();
  EXPECT_FALSE(job->last_run);
  EXPECT_FALSE(job->next_run);
  std::string back = job->to_json();
  EXPECT_TRUE(back.starts_with(R"({"id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab",)")) << back;
  EXPECT_TRUE(back.ends_with(R"("created_at":"2026-03-01T09:00:00.123456Z","last_run":null,"next_run":null})")) << back;
}

struct ReadErrorCase {
  std::string label;
  std::string input;
  // Which reader: "job" (JSON text), "schedule"/"action"/"delivery" (generic value).
  std::string reader;
  std::string message;  // exact text, or a prefix when it ends with "*"
};

std::string run_reader(const ReadErrorCase& c) {
  auto error_of = [](const auto& r) { return r ? std::string("<accepted>") : r.error().message; };
  if (c.reader == "job") return error_of(CronJob::from_json(c.input));
  auto j = nlohmann::json::parse(c.input);
  if (c.reader == "schedule") return error_of(read_cron_schedule(j));
  if (c.reader == "action") return error_of(read_cron_action(j));
  return error_of(read_cron_delivery(j));
}

TEST(CronJobReadTest, RefusedInputsAndTheirTexts) {
  std::string job = sample_job().to_json();
  auto without = [&](std::string_view key_and_value) {
    std::string s = job;
    s.erase(s.find(key_and_value), key_and_value.size());
    return s;
  };
  auto with_delivery = [&](std::string_view delivery) {
    std::string s = job;
    auto start = s.find(R"("delivery":)") + 11;
    auto end = s.find('}', start) + 1;
    return s.replace(start, end - start, delivery);
  };

  std::vector<ReadErrorCase> cases = {
      {"job without enabled", without(R"("enabled":true,)"), "job", "missing field `enabled`"},
      {"job without id", without(R"("id":"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab",)"), "job", "missing field `id`"},
      {"job given twice a key", job.substr(0, job.size() - 1) + R"(,"name":"again"})", "job", "duplicate field `name`"},
      {"job that is an array of nothing", "[]", "job", "*"},
      {"job that is a string", R"("job")", "job", "invalid type: string \"job\", expected struct CronJob"},
      {"job with a bad id", std::string(job).replace(7, 4, "zzzz"), "job", "UUID parsing failed: *"},
      {"delivery kind twice in the file", with_delivery(R"({"kind":"none","kind":"webhook","url":"https://x"})"), "job",
       "duplicate field `kind`"},
      {"delivery field twice in the file", with_delivery(R"({"kind":"webhook","url":"a","url":"b"})"), "job",
       "duplicate field `url`"},
      {"schedule without kind", R"({"every_secs":60})", "schedule", "missing field `kind`"},
      {"schedule weekly", R"({"kind":"weekly"})", "schedule",
       "unknown variant `weekly`, expected one of `at`, `every`, `cron`"},
      {"schedule Every capitalised", R"({"kind":"Every","every_secs":60})", "schedule",
       "unknown variant `Every`, expected one of `at`, `every`, `cron`"},
      {"schedule kind a number", R"({"kind":1})", "schedule", "invalid type: integer `1`, expected variant identifier"},
      {"schedule a string", R"("every")", "schedule",
       "invalid type: string \"every\", expected internally tagged enum CronSchedule"},
      {"action null", "null", "action", "invalid type: null, expected internally tagged enum CronAction"},
      {"delivery a number", "5", "delivery", "invalid type: integer `5`, expected internally tagged enum CronDelivery"},
      {"every without every_secs", R"({"kind":"every"})", "schedule", "missing field `every_secs`"},
      {"every_secs negative", R"({"kind":"every","every_secs":-5})", "schedule", "invalid value: *"},
      {"at not a date-time", R"({"kind":"at","at":"tomorrow"})", "schedule", "*"},
      {"agent_turn without message", R"({"kind":"agent_turn"})", "action", "missing field `message`"},
      {"timeout negative", R"({"kind":"agent_turn","message":"m","timeout_secs":-1})", "action", "invalid value: *"},
      {"timeout a fraction", R"({"kind":"agent_turn","message":"m","timeout_secs":1.5})", "action", "invalid type: *"},
      {"timeout a string", R"({"kind":"agent_turn","message":"m","timeout_secs":"30"})", "action", "invalid type: *"},
      {"args null", R"({"kind":"workspace_action","action_name":"a","args":null})", "action", "invalid type: null*"},
      {"env null", R"({"kind":"workspace_action","action_name":"a","env":null})", "action", "invalid type: null*"},
      {"json_output null", R"({"kind":"plix_run","program_path":"p","json_output":null})", "action",
       "invalid type: null*"},
      {"all_agents null", R"({"kind":"learning_aggregate","all_agents":null})", "action", "invalid type: null*"},
      {"channel without to", R"({"kind":"channel","channel":"slack"})", "delivery", "missing field `to`"},
      {"webhook kind unknown", R"({"kind":"email"})", "delivery",
       "unknown variant `email`, expected one of `none`, `channel`, `last_channel`, `webhook`"},
      {"action kind unknown", R"({"kind":"run"})", "action",
       "unknown variant `run`, expected one of `system_event`, `agent_turn`, `workflow_run`, `plix_run`, "
       "`workspace_action`, `learning_aggregate`"},
  };
  for (const auto& c : cases) {
    std::string got = run_reader(c);
    EXPECT_NE(got, "<accepted>") << c.label;
    if (c.message.ends_with('*'))
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 1))) << c.label << ": " << got;
    else
      EXPECT_EQ(got, c.message) << c.label;
  }
}

TEST(CronJobReadTest, GenericValueKeepsTheLastKind) {
  // A request body parsed into a generic value first holds only the last "kind".
  auto body = nlohmann::json::parse(R"({"kind":"none","kind":"webhook","url":"https://x"})");
  auto d = read_cron_delivery(body);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(*d, CronDelivery{CronDelivery::Webhook{"https://x"}});
}

TEST(CronJobReadTest, CopiesShareNothing) {
  CronJob a = sample_job();
  a.action = CronAction::PlixRun{"p", std::nullopt, std::nullopt, std::nullopt, false, nlohmann::json{{"k", 1}}};
  CronJob b = a;
  std::get<CronAction::PlixRun>(b.action.value).frame->at("k") = 2;
  b.name = "other";
  EXPECT_EQ(std::get<CronAction::PlixRun>(a.action.value).frame->at("k"), 1);
  EXPECT_EQ(a.name, "daily report");
}

// ---------------------------------------------------------------- validation

struct ValidateCase {
  std::string label;
  std::function<void(CronJob&)> change;
  std::string error;  // empty: the job passes
  std::uint64_t existing = 0;
};

TEST(CronJobValidateTest, EveryLimitAndItsText) {
  const base::Timestamp now = timestamp("2026-03-01T00:00:00Z");
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  auto at = [&](auto offset) {
    return [=](CronJob& j) { j.schedule = CronSchedule::At{base::Timestamp(now.time_point() + offset)}; };
  };
  auto name = [](std::string n) { return [=](CronJob& j) { j.name = n; }; };
  auto cron = [](std::string e) { return [=](CronJob& j) { j.schedule = CronSchedule::Cron{e, "No/Such_Zone"}; }; };
  auto every = [](std::uint64_t s) { return [=](CronJob& j) { j.schedule = CronSchedule::Every{s}; }; };
  auto action = [](CronAction a) { return [=](CronJob& j) { j.action = a; }; };
  auto delivery = [](CronDelivery d) { return [=](CronJob& j) { j.delivery = d; }; };
  auto turn_timeout = [](std::uint64_t t) { return CronAction::AgentTurn{"m", std::nullopt, t}; };
  auto workflow = [](std::optional<std::string> input, std::optional<std::uint64_t> t) {
    return CronAction::WorkflowRun{"wf", std::move(input), t};
  };
  auto plix = [](std::string path, std::optional<std::uint64_t> t, std::optional<nlohmann::json> frame) {
    return CronAction::PlixRun{std::move(path), std::nullopt, std::nullopt, t, false, std::move(frame)};
  };
  auto workspace = [](std::string action_name, std::optional<std::string> mode, std::optional<std::uint64_t> t) {
    return CronAction::WorkspaceAction{std::move(action_name), {}, {}, std::move(mode), t};
  };
  auto big_frame = [](std::size_t total) {  // {"k":"xxx..."} of exactly `total` bytes
    return nlohmann::json{{"k", std::string(total - 8, 'x')}};
  };
  const std::string accented_128 = kestovan::test::repeat("é", 128);
  const std::string accented_path = kestovan::test::repeat("é", 2049);
  const std::string chars_msg = "name may only contain alphanumeric characters, spaces, hyphens, and underscores";

  std::vector<ValidateCase> cases = {
      {"the base job", [](CronJob&) {}, ""},
      // Jobs of the same agent.
      {"49 other jobs", [](CronJob&) {}, "", 49},
      {"50 other jobs", [](CronJob&) {}, "agent already has 50 jobs (max 50)", 50},
      {"limit wins over a bad name", name(""), "agent already has 51 jobs (max 50)", 51},
      // Name.
      {"empty name", name(""), "name must not be empty"},
      {"name of spaces", name("   "), ""},
      {"128 chars", name(std::string(128, 'a')), ""},
      {"129 chars", name(std::string(129, 'a')), "name too long (129 chars, max 128)"},
      {"128 accented letters are 256 bytes", name(accented_128), ""},
      {"129 accented letters", name(accented_128 + "é"), "name too long (129 chars, max 128)"},
      {"spaces hyphens underscores", name("nightly-report_v2 run"), ""},
      {"other scripts and digits", name("Relatório diário 日報 отчёт ٣"), ""},
      {"full stop", name("report.v2"), chars_msg},
      {"slash", name("a/b"), chars_msg},
      {"tab", name("a\tb"), chars_msg},
      {"emoji", name("launch 🚀"), chars_msg},
      {"bad name before bad schedule",
       [](CronJob& j) {
         j.name = "x!";
         j.schedule = CronSchedule::Every{1};
       },
       chars_msg},
      // One-shot time.
      {"at now", at(seconds(0)), "scheduled time must be in the future"},
      {"at in the past", at(seconds(-1)), "scheduled time must be in the future"},
      {"at one nanosecond ahead", at(std::chrono::nanoseconds(1)), ""},
      {"at a year and 0.9 s ahead", at(seconds(31'536'000) + milliseconds(900)), ""},
      {"at a year and 1 s ahead", at(seconds(31'536'001)),
       "scheduled time too far in the future (max 31536000s / ~1 year)"},
      // Interval.
      {"every 59", every(59), "every_secs too small (59, min 60)"},
      {"every 60", every(60), ""},
      {"every 86400", every(86'400), ""},
      {"every 86401", every(86'401), "every_secs too large (86401, max 86400)"},
      // Cron expression.
      {"weekdays at nine", cron("0 9 * * 1-5"), ""},
      {"every quarter hour", cron("*/15 * * * *"), ""},
      {"question mark and lists", cron("0 9 ? * 1,3"), ""},
      {"extra whitespace", cron(" \t0  9\t*   *  1-5\n "), ""},
      {"ideographic space separates", cron("0\u30009 * * *"), ""},
      {"empty", cron(""), "cron expression must not be empty"},
      {"blank", cron(" \t "), "cron expression must not be empty"},
      {"four fields", cron("0 9 * *"), "cron expression must have exactly 5 fields (got 4): \"0 9 * *\""},
      {"seconds field", cron("  0 0 9 * * 1-5 "),
       "cron expression must have exactly 5 fields (got 6): \"0 0 9 * * 1-5\""},
      {"weekday name", cron("0 9 * * MON"), "cron field 4 contains invalid characters: \"MON\""},
      {"first bad field is reported", cron("0 L * * MON"), "cron field 1 contains invalid characters: \"L\""},
      // System event.
      {"empty text", action(CronAction::SystemEvent{""}), "system event text must not be empty"},
      {"text of spaces", action(CronAction::SystemEvent{"  "}), ""},
      {"4096 chars", action(CronAction::SystemEvent{std::string(4096, 'x')}), ""},
      {"4097 chars", action(CronAction::SystemEvent{std::string(4097, 'x')}),
       "system event text too long (4097 chars, max 4096)"},
      // Agent turn.
      {"empty message", action(CronAction::AgentTurn{"", std::nullopt, 9}), "agent turn message must not be empty"},
      {"16385 chars", action(CronAction::AgentTurn{std::string(16'385, 'x'), std::nullopt, std::nullopt}),
       "agent turn message too long (16385 chars, max 16384)"},
      {"turn timeout 9", action(turn_timeout(9)), "timeout_secs too small (9, min 10)"},
      {"turn timeout 10", action(turn_timeout(10)), ""},
      {"turn timeout 600", action(turn_timeout(600)), ""},
      {"turn timeout 601", action(turn_timeout(601)), "timeout_secs too large (601, max 600)"},
      // Workflow run.
      {"empty workflow id", action(CronAction::WorkflowRun{"", std::nullopt, std::nullopt}),
       "workflow_id must not be empty"},
      {"long input before bad timeout", action(workflow(std::string(16'385, 'x'), 9)),
       "workflow input too long (16385 chars, max 16384)"},
      {"16384 chars of input", action(workflow(std::string(16'384, 'x'), std::nullopt)), ""},
      {"workflow timeout 9", action(workflow(std::nullopt, 9)), "timeout_secs too small (9, min 10)"},
      {"workflow timeout 3600", action(workflow(std::nullopt, 3600)), ""},
      {"workflow timeout 3601", action(workflow(std::nullopt, 3601)), "timeout_secs too large (3601, max 3600)"},
      // PLIX run.
      {"empty program path", action(plix("", std::nullopt, std::nullopt)), "plix program_path must not be empty"},
      {"4096-byte path", action(plix(std::string(4096, 'p'), std::nullopt, std::nullopt)), ""},
      {"2049 accented chars are 4098 bytes", action(plix(accented_path, std::nullopt, std::nullopt)),
       "plix program_path too long"},
      {"plix timeout 9", action(plix("p", 9, std::nullopt)), "timeout_secs too small (9, min 10)"},
      {"plix timeout 3601", action(plix("p", 3601, nlohmann::json::array())),
       "timeout_secs too large (3601, max 3600)"},
      {"frame array", action(plix("p", std::nullopt, nlohmann::json::array())),
       "plix frame must be a JSON object when set"},
      {"frame text", action(plix("p", std::nullopt, nlohmann::json("x"))), "plix frame must be a JSON object when set"},
      {"frame null value", action(plix("p", std::nullopt, nlohmann::json())),
       "plix frame must be a JSON object when set"},
      {"empty frame object", action(plix("p", std::nullopt, nlohmann::json::object())), ""},
      {"frame of 262144 bytes", action(plix("p", std::nullopt, big_frame(262'144))), ""},
      {"frame of 262145 bytes", action(plix("p", std::nullopt, big_frame(262'145))),
       "plix frame JSON too large (262145 bytes, max 262144)"},
      // Workspace action.
      {"blank action name", action(workspace(" \t", std::nullopt, std::nullopt)),
       "workspace action_name must not be empty"},
      {"129-char action name", action(workspace(std::string(129, 'a'), std::nullopt, std::nullopt)),
       "workspace action_name too long (max 128 chars)"},
      {"128 chars padded by spaces", action(workspace(" " + std::string(127, 'a') + " ", std::nullopt, std::nullopt)),
       "workspace action_name too long (max 128 chars)"},
      {"mode DAEMON spaced", action(workspace("a", "  DAEMON ", std::nullopt)), ""},
      {"mode oneshot", action(workspace("a", "oneshot", std::nullopt)), ""},
      {"mode empty", action(workspace("a", "", std::nullopt)), "workspace action mode must be oneshot or daemon"},
      {"mode forever", action(workspace("a", "forever", 5)), "workspace action mode must be oneshot or daemon"},
      {"workspace timeout 9", action(workspace("a", std::nullopt, 9)), "timeout_secs too small (9, min 10)"},
      {"workspace timeout 3601", action(workspace("a", std::nullopt, 3601)), "timeout_secs too large (3601, max 3600)"},
      {"learning aggregate", action(CronAction::LearningAggregate{true}), ""},
      // Delivery.
      {"last channel", delivery(CronDelivery::LastChannel{}), ""},
      {"channel and to empty", delivery(CronDelivery::Channel{"", ""}), "delivery channel must not be empty"},
      {"to empty", delivery(CronDelivery::Channel{"slack", ""}), "delivery recipient must not be empty"},
      {"channel of spaces", delivery(CronDelivery::Channel{" ", " "}), ""},
      {"bare http scheme", delivery(CronDelivery::Webhook{"http://"}), ""},
      {"capital scheme", delivery(CronDelivery::Webhook{"HTTPS://example.com"}),
       "webhook URL must start with http:// or https://"},
      {"ftp scheme", delivery(CronDelivery::Webhook{"ftp://example.com"}),
       "webhook URL must start with http:// or https://"},
      {"space before scheme", delivery(CronDelivery::Webhook{" https://example.com"}),
       "webhook URL must start with http:// or https://"},
      {"2048-char URL", delivery(CronDelivery::Webhook{"https://" + std::string(2040, 'a')}), ""},
      {"2049-char URL", delivery(CronDelivery::Webhook{"https://" + std::string(2041, 'a')}),
       "webhook URL too long (2049 chars, max 2048)"},
  };

  for (const auto& c : cases) {
    CronJob job = sample_job();
    job.schedule = CronSchedule::Every{3600};
    job.action = CronAction::SystemEvent{"ping"};
    job.delivery = CronDelivery::None{};
    c.change(job);
    CronJob before = job;
    auto result = job.validate_at(c.existing, now);
    if (c.error.empty())
      EXPECT_TRUE(result) << c.label << ": " << result.error();
    else
      EXPECT_EQ(result ? std::string("<passed>") : result.error(), c.error) << c.label;
    EXPECT_EQ(job, before) << c.label;
  }
}

TEST(CronJobValidateTest, OneShotTimesAreCheckedAgainstTheClock) {
  CronJob job = sample_job();
  auto now = base::Timestamp::now().time_point();
  job.schedule = CronSchedule::At{base::Timestamp(now + std::chrono::hours(1))};
  EXPECT_TRUE(job.validate(0));
  job.schedule = CronSchedule::At{base::Timestamp(now - std::chrono::seconds(1))};
  EXPECT_EQ(job.validate(0).error(), "scheduled time must be in the future");

  job.action = CronAction::SystemEvent{""};
  EXPECT_EQ(job.validate_action().error(), "system event text must not be empty");
}

}  // namespace
}  // namespace kestovan::types
