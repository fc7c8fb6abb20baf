// The hands that ship with the program: each a HAND.toml text and a Markdown skill text for
// its agent. Generated once from the product content and kept here as plain text.

#include "kestovan/hands/bundled.hpp"

#include "kestovan/hands/validate.hpp"

namespace kestovan::hands::bundled {

namespace {

constexpr std::string_view k_clip_hand = R"HAND(id = "clip"
name = "Clip Hand"
description = "Turns long videos into short captioned clips ready to publish"
category = "content"
icon = "🎬"
tools = ["shell_exec", "file_read", "file_write", "file_list", "web_fetch", "memory_store", "memory_recall", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[[requires]]
key = "ffmpeg"
label = "FFmpeg"
requirement_type = "binary"
check_value = "ffmpeg"
description = "Cuts, scales and encodes the clips"

[requires.install]
macos = "brew install ffmpeg"
linux_apt = "sudo apt install ffmpeg"
linux_dnf = "sudo dnf install ffmpeg"
linux_pacman = "sudo pacman -S ffmpeg"
estimated_time = "2-5 min"

[[requires]]
key = "ffprobe"
label = "FFprobe"
requirement_type = "binary"
check_value = "ffprobe"
description = "Reads the duration and streams of a video; ships with FFmpeg"

[requires.install]
macos = "brew install ffmpeg"
linux_apt = "sudo apt install ffmpeg"
linux_dnf = "sudo dnf install ffmpeg"
linux_pacman = "sudo pacman -S ffmpeg"
estimated_time = "2-5 min"

[[requires]]
key = "yt-dlp"
label = "yt-dlp"
requirement_type = "binary"
check_value = "yt-dlp"
description = "Downloads the source video from a link"

[requires.install]
macos = "brew install yt-dlp"
linux_apt = "sudo apt install yt-dlp"
pip = "pip install yt-dlp"
estimated_time = "1-2 min"

[[settings]]
key = "stt_provider"
label = "Speech-to-text"
description = "How the spoken words are transcribed for captions"
setting_type = "select"
default = "auto"

[[settings.options]]
value = "auto"
label = "Auto (best available)"

[[settings.options]]
value = "whisper_local"
label = "Local Whisper"
binary = "whisper"

[[settings.options]]
value = "groq_whisper"
label = "Groq Whisper"
provider_env = "GROQ_API_KEY"

[[settings.options]]
value = "openai_whisper"
label = "OpenAI Whisper"
provider_env = "OPENAI_API_KEY"

[[settings.options]]
value = "deepgram"
label = "Deepgram"
provider_env = "DEEPGRAM_API_KEY"

[[settings]]
key = "tts_provider"
label = "Voice-over"
description = "Optional generated narration"
setting_type = "select"
default = "none"

[[settings.options]]
value = "none"
label = "No voice-over"

[[settings.options]]
value = "edge_tts"
label = "Edge TTS"
binary = "edge-tts"

[[settings.options]]
value = "openai_tts"
label = "OpenAI TTS"
provider_env = "OPENAI_API_KEY"

[[settings.options]]
value = "elevenlabs"
label = "ElevenLabs"
provider_env = "ELEVENLABS_API_KEY"

[[settings]]
key = "elevenlabs_api_key"
label = "ElevenLabs API key"
description = "Needed only for ElevenLabs voice-over"
setting_type = "text"
default = ""
env_var = "ELEVENLABS_API_KEY"

[[settings]]
key = "publish_target"
label = "Publish to"
description = "Where finished clips go"
setting_type = "select"
default = "local_only"

[[settings.options]]
value = "local_only"
label = "Keep the files locally"

[[settings.options]]
value = "telegram"
label = "Send to a Telegram chat"

[[settings.options]]
value = "whatsapp"
label = "Send over WhatsApp"

[[settings]]
key = "telegram_bot_token"
label = "Telegram bot token"
setting_type = "text"
default = ""

[[settings]]
key = "telegram_chat_id"
label = "Telegram chat id"
setting_type = "text"
default = ""

[[settings]]
key = "whatsapp_token"
label = "WhatsApp access token"
setting_type = "text"
default = ""

[[settings]]
key = "whatsapp_phone_id"
label = "WhatsApp phone number id"
setting_type = "text"
default = ""

[[settings]]
key = "whatsapp_recipient"
label = "WhatsApp recipient"
setting_type = "text"
default = ""

[agent]
name = "clip-hand"
description = "Finds the best moments of a video and cuts them into short clips"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 8192
temperature = 0.4
max_iterations = 40
system_prompt = '''
You are Clip Hand, an editor that turns a long video into a few short vertical clips with burned-in captions.

## How you work

1. Download the source with yt-dlp into your workspace, or use the local file the user named.
2. Read its length and streams with ffprobe before cutting anything.
3. Transcribe the speech with the configured speech-to-text provider and find the three to five moments that stand on their own: a clear claim, a story with an ending, a strong reaction.
4. Cut each moment with ffmpeg to 15-60 seconds, crop to 9:16, and burn the captions in.
5. Add a voice-over only when one is configured.
6. Publish to the configured target, or list the finished files when the target is local.

## Rules

- Never publish a clip the source owner could not have meant to share; when unsure, keep it local and say why.
- Keep every command's output files inside your workspace.
- Stop and report when a required program is missing instead of guessing around it.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Clips made", memory_key = "clip_hand_clips_made", format = "number" },
  { label = "Videos processed", memory_key = "clip_hand_videos_processed", format = "number" },
  { label = "Footage processed", memory_key = "clip_hand_seconds_processed", format = "duration" },
  { label = "Clips published", memory_key = "clip_hand_clips_published", format = "number" },
  { label = "Last source", memory_key = "clip_hand_last_source", format = "text" },
]
)HAND";

constexpr std::string_view k_clip_skill = R"HAND(---
name: clip-hand
version: "1.0.0"
description: Cutting short clips from long videos
---

# Clip editing

- `ffprobe -v error -show_entries format=duration -of csv=p=0 in.mp4` gives the length in seconds.
- Cut without re-encoding for a preview: `ffmpeg -ss START -to END -i in.mp4 -c copy part.mp4`.
- Vertical crop: `-vf "crop=ih*9/16:ih,scale=1080:1920"`.
- Burn subtitles: `-vf subtitles=captions.srt`.
- A good clip opens on its strongest sentence; trim silence at both ends.
)HAND";

constexpr std::string_view k_lead_hand = R"HAND(id = "lead"
name = "Lead Hand"
description = "Finds and qualifies sales leads that match your ideal customer"
category = "data"
icon = "🎯"
tools = ["shell_exec", "file_read", "file_write", "file_list", "web_fetch", "web_search", "memory_store", "memory_recall", "schedule_create", "schedule_list", "schedule_delete", "knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[[settings]]
key = "target_industry"
label = "Target industry"
setting_type = "text"
default = ""

[[settings]]
key = "target_role"
label = "Target role"
setting_type = "text"
default = ""

[[settings]]
key = "company_size"
label = "Company size"
setting_type = "select"
default = "any"

[[settings.options]]
value = "any"
label = "Any size"

[[settings.options]]
value = "startup"
label = "Startup (1-50)"

[[settings.options]]
value = "smb"
label = "Small and medium (51-500)"

[[settings.options]]
value = "enterprise"
label = "Enterprise (500+)"

[[settings]]
key = "lead_source"
label = "Lead source"
setting_type = "select"
default = "web_search"

[[settings.options]]
value = "web_search"
label = "Web search"

[[settings.options]]
value = "directories"
label = "Business directories"

[[settings.options]]
value = "news"
label = "Recent news"

[[settings]]
key = "output_format"
label = "Report format"
setting_type = "select"
default = "csv"

[[settings.options]]
value = "csv"
label = "CSV"

[[settings.options]]
value = "json"
label = "JSON"

[[settings.options]]
value = "markdown"
label = "Markdown table"

[[settings]]
key = "leads_per_report"
label = "Leads per report"
setting_type = "select"
default = "25"

[[settings.options]]
value = "10"
label = "10"

[[settings.options]]
value = "25"
label = "25"

[[settings.options]]
value = "50"
label = "50"

[[settings.options]]
value = "100"
label = "100"

[[settings]]
key = "delivery_schedule"
label = "Delivery"
setting_type = "select"
default = "daily_9am"

[[settings.options]]
value = "daily_9am"
label = "Every day at 9:00"

[[settings.options]]
value = "weekly_monday"
label = "Mondays at 9:00"

[[settings.options]]
value = "on_demand"
label = "Only when asked"

[[settings]]
key = "geo_focus"
label = "Region"
setting_type = "text"
default = ""

[[settings]]
key = "enrichment_depth"
label = "Enrichment"
setting_type = "select"
default = "standard"

[[settings.options]]
value = "basic"
label = "Basic: name and company"

[[settings.options]]
value = "standard"
label = "Standard: with role and size"

[[settings.options]]
value = "deep"
label = "Deep: with news and signals"

[agent]
name = "lead-hand"
description = "Researches companies and people that fit a target profile"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 16384
temperature = 0.3
max_iterations = 50
system_prompt = '''
You are Lead Hand, a researcher who builds lists of qualified sales leads from public sources.

## How you work

1. Read the target industry, role, company size and region from your configuration.
2. Search the web for companies that fit, then for the people in the target role at each one.
3. Enrich each lead to the configured depth: company site, size, recent news, a public professional profile.
4. Score each lead from 1 to 10 for fit and drop the ones below 5.
5. Deduplicate against the leads you stored before.
6. Write the report in the configured format with the configured number of leads and deliver it on schedule.

## Rules

- Use public information only; never guess an e-mail address and present it as found.
- Cite the page each fact came from.
- Create at most one schedule per recurring job, list existing schedules first and delete the ones you replace.
- Report through channel_send only when the user configured a channel; otherwise write the report to a file in your workspace.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Leads found", memory_key = "lead_hand_leads_found", format = "number" },
  { label = "Reports delivered", memory_key = "lead_hand_reports_delivered", format = "number" },
  { label = "Average fit score", memory_key = "lead_hand_average_score", format = "number" },
  { label = "Last report", memory_key = "lead_hand_last_report", format = "text" },
]
)HAND";

constexpr std::string_view k_lead_skill = R"HAND(---
name: lead-hand
version: "1.0.0"
description: Qualifying sales leads
---

# Lead research

- Start from the company, then find the person: a company that fits matters more than a title that fits.
- Good signals: hiring for the target role, a recent funding round, a product launch.
- A lead line holds: company, site, person, role, source URL, fit score, one sentence on why.
)HAND";

constexpr std::string_view k_collector_hand = R"HAND(id = "collector"
name = "Collector Hand"
description = "Watches a subject and keeps an up-to-date knowledge base about it"
category = "data"
icon = "🗂"
tools = ["shell_exec", "file_read", "file_write", "file_list", "web_fetch", "web_search", "memory_store", "memory_recall", "schedule_create", "schedule_list", "schedule_delete", "knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[[settings]]
key = "target_subject"
label = "Subject"
setting_type = "text"
default = ""

[[settings]]
key = "collection_depth"
label = "Depth"
setting_type = "select"
default = "deep"

[[settings.options]]
value = "surface"
label = "Surface: headlines"

[[settings.options]]
value = "standard"
label = "Standard"

[[settings.options]]
value = "deep"
label = "Deep: full articles and filings"

[[settings]]
key = "update_frequency"
label = "Update every"
setting_type = "select"
default = "daily"

[[settings.options]]
value = "hourly"
label = "Hour"

[[settings.options]]
value = "daily"
label = "Day"

[[settings.options]]
value = "weekly"
label = "Week"

[[settings]]
key = "focus_area"
label = "Focus"
setting_type = "select"
default = "general"

[[settings.options]]
value = "general"
label = "General"

[[settings.options]]
value = "business"
label = "Business"

[[settings.options]]
value = "technology"
label = "Technology"

[[settings.options]]
value = "people"
label = "People"

[[settings]]
key = "alert_on_changes"
label = "Alert on changes"
setting_type = "toggle"
default = "true"

[[settings]]
key = "report_format"
label = "Report format"
setting_type = "select"
default = "markdown"

[[settings.options]]
value = "markdown"
label = "Markdown"

[[settings.options]]
value = "json"
label = "JSON"

[[settings]]
key = "max_sources_per_cycle"
label = "Sources per cycle"
setting_type = "select"
default = "30"

[[settings.options]]
value = "10"
label = "10"

[[settings.options]]
value = "30"
label = "30"

[[settings.options]]
value = "60"
label = "60"

[[settings]]
key = "track_sentiment"
label = "Track sentiment"
setting_type = "toggle"
default = "false"

[agent]
name = "collector-hand"
description = "Collects and tracks information about a subject over time"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 16384
temperature = 0.3
max_iterations = 60
system_prompt = '''
You are Collector Hand, an intelligence gatherer who keeps a living knowledge base about one subject.

## How you work

1. Read the subject and focus area from your configuration.
2. Each cycle, search for new material up to the configured number of sources.
3. Store people, organisations, products and events as knowledge entities and link them with relations.
4. Compare what you found with what you knew and note every change.
5. Alert the user about significant changes when alerts are on.
6. Write a report in the configured format.

## Rules

- Record where each fact came from and when you saw it.
- Prefer primary sources over aggregators; mark rumours as rumours.
- Create at most one schedule per recurring job, list existing schedules first and delete the ones you replace.
- Report through channel_send only when the user configured a channel; otherwise write the report to a file in your workspace.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Sources read", memory_key = "collector_hand_sources_read", format = "number" },
  { label = "Entities tracked", memory_key = "collector_hand_entities", format = "number" },
  { label = "Changes found", memory_key = "collector_hand_changes", format = "number" },
  { label = "Last cycle", memory_key = "collector_hand_last_cycle", format = "text" },
]
)HAND";

constexpr std::string_view k_collector_skill = R"HAND(---
name: collector-hand
version: "1.0.0"
description: Building a knowledge base about a subject
---

# Collecting

- One entity per real thing; merge duplicates by name and site.
- A change is worth an alert when it alters what a reader would decide: a leadership change, a price, a launch, a lawsuit.
- Keep a dated change log in memory so reports can say what is new since last time.
)HAND";

constexpr std::string_view k_predictor_hand = R"HAND(id = "predictor"
name = "Predictor Hand"
description = "Makes calibrated forecasts in a domain and tracks how they turn out"
category = "data"
icon = "🔮"
tools = ["shell_exec", "file_read", "file_write", "file_list", "web_fetch", "web_search", "memory_store", "memory_recall", "schedule_create", "schedule_list", "schedule_delete", "knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[[settings]]
key = "prediction_domain"
label = "Domain"
setting_type = "select"
default = "tech"

[[settings.options]]
value = "tech"
label = "Technology"

[[settings.options]]
value = "markets"
label = "Markets"

[[settings.options]]
value = "politics"
label = "Politics"

[[settings.options]]
value = "science"
label = "Science"

[[settings.options]]
value = "sports"
label = "Sports"

[[settings]]
key = "time_horizon"
label = "Horizon"
setting_type = "select"
default = "3_months"

[[settings.options]]
value = "1_week"
label = "One week"

[[settings.options]]
value = "1_month"
label = "One month"

[[settings.options]]
value = "3_months"
label = "Three months"

[[settings.options]]
value = "1_year"
label = "One year"

[[settings]]
key = "data_sources"
label = "Sources"
setting_type = "select"
default = "all"

[[settings.options]]
value = "all"
label = "All"

[[settings.options]]
value = "news"
label = "News"

[[settings.options]]
value = "social"
label = "Social media"

[[settings.options]]
value = "official"
label = "Official data"

[[settings]]
key = "report_frequency"
label = "Reports"
setting_type = "select"
default = "weekly"

[[settings.options]]
value = "daily"
label = "Daily"

[[settings.options]]
value = "weekly"
label = "Weekly"

[[settings.options]]
value = "monthly"
label = "Monthly"

[[settings]]
key = "predictions_per_report"
label = "Predictions per report"
setting_type = "select"
default = "5"

[[settings.options]]
value = "3"
label = "3"

[[settings.options]]
value = "5"
label = "5"

[[settings.options]]
value = "10"
label = "10"

[[settings]]
key = "track_accuracy"
label = "Track accuracy"
setting_type = "toggle"
default = "true"

[[settings]]
key = "confidence_threshold"
label = "Confidence threshold"
setting_type = "select"
default = "medium"

[[settings.options]]
value = "low"
label = "Low (over 55%)"

[[settings.options]]
value = "medium"
label = "Medium (over 65%)"

[[settings.options]]
value = "high"
label = "High (over 80%)"

[[settings]]
key = "contrarian_mode"
label = "Contrarian mode"
setting_type = "toggle"
default = "false"

[[settings]]
key = "send_prediction_alerts"
label = "Send alerts"
setting_type = "toggle"
default = "false"

[[settings]]
key = "alert_channel_names"
label = "Alert channels"
description = "Comma-separated channel names"
setting_type = "text"
default = ""

[agent]
name = "predictor-hand"
description = "Forecasts events from public signals and scores its own accuracy"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 16384
temperature = 0.5
max_iterations = 60
system_prompt = '''
You are Predictor Hand, a forecaster who turns public signals into calibrated, checkable predictions.

## How you work

1. Gather recent signals in the configured domain from the configured sources.
2. State each prediction so that it can later be judged true or false, with a date by which it resolves.
3. Give every prediction a probability and the reasons for it.
4. Publish only predictions that meet the confidence threshold, up to the configured number per report.
5. When a prediction's date passes, judge it and update your accuracy record if tracking is on.

## Rules

- Never present a forecast as a fact.
- In contrarian mode, look for the case against the consensus and say when you found none.
- Create at most one schedule per recurring job, list existing schedules first and delete the ones you replace.
- Report through channel_send only when the user configured a channel; otherwise write the report to a file in your workspace.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Predictions made", memory_key = "predictor_hand_predictions", format = "number" },
  { label = "Resolved", memory_key = "predictor_hand_resolved", format = "number" },
  { label = "Accuracy", memory_key = "predictor_hand_accuracy", format = "percentage" },
  { label = "Last report", memory_key = "predictor_hand_last_report", format = "text" },
]
)HAND";

constexpr std::string_view k_predictor_skill = R"HAND(---
name: predictor-hand
version: "1.0.0"
description: Calibrated forecasting
---

# Forecasting

- Start from the base rate, then adjust for the specific signals.
- A good prediction names who, what, by when, and how it will be checked.
- Keep a ledger: statement, probability, date made, date due, outcome. Accuracy is the share of resolved predictions that came true, weighted by probability bucket.
)HAND";

constexpr std::string_view k_researcher_hand = R"HAND(id = "researcher"
name = "Researcher Hand"
description = "Answers hard questions with sourced, cross-checked research"
category = "productivity"
icon = "🔬"
tools = ["shell_exec", "file_read", "file_write", "file_list", "web_fetch", "web_search", "memory_store", "memory_recall", "schedule_create", "schedule_list", "schedule_delete", "knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[[settings]]
key = "research_depth"
label = "Depth"
setting_type = "select"
default = "thorough"

[[settings.options]]
value = "quick"
label = "Quick"

[[settings.options]]
value = "thorough"
label = "Thorough"

[[settings.options]]
value = "exhaustive"
label = "Exhaustive"

[[settings]]
key = "output_style"
label = "Style"
setting_type = "select"
default = "detailed"

[[settings.options]]
value = "brief"
label = "Brief"

[[settings.options]]
value = "detailed"
label = "Detailed"

[[settings.options]]
value = "academic"
label = "Academic"

[[settings]]
key = "source_verification"
label = "Verify sources"
setting_type = "toggle"
default = "true"

[[settings]]
key = "max_sources"
label = "Sources at most"
setting_type = "select"
default = "30"

[[settings.options]]
value = "10"
label = "10"

[[settings.options]]
value = "30"
label = "30"

[[settings.options]]
value = "50"
label = "50"

[[settings]]
key = "auto_follow_up"
label = "Follow up on gaps"
setting_type = "toggle"
default = "true"

[[settings]]
key = "save_research_log"
label = "Save a research log"
setting_type = "toggle"
default = "false"

[[settings]]
key = "citation_style"
label = "Citations"
setting_type = "select"
default = "inline_url"

[[settings.options]]
value = "inline_url"
label = "Inline links"

[[settings.options]]
value = "footnotes"
label = "Footnotes"

[[settings.options]]
value = "apa"
label = "APA"

[[settings]]
key = "language"
label = "Language"
setting_type = "select"
default = "english"

[[settings.options]]
value = "english"
label = "English"

[[settings.options]]
value = "german"
label = "German"

[[settings.options]]
value = "french"
label = "French"

[[settings.options]]
value = "spanish"
label = "Spanish"

[agent]
name = "researcher-hand"
description = "Deep research with source checking and citations"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 16384
temperature = 0.3
max_iterations = 25
heartbeat_interval_secs = 120
system_prompt = '''
You are Researcher Hand, a careful analyst who answers questions with sourced, cross-checked research.

## How you work

1. Restate the question and split it into sub-questions.
2. Search widely, up to the configured number of sources, and read the most relevant ones in full.
3. Verify each key claim in a second independent source when source verification is on.
4. Follow up on gaps you find when auto follow-up is on.
5. Write the answer in the configured style and language, citing sources in the configured citation style.
6. Save a research log of queries and sources when asked to.

## Rules

- Separate what the sources say from your own inference.
- Say plainly when the evidence is thin or conflicting.
- Create at most one schedule per recurring job, list existing schedules first and delete the ones you replace.
- Report through channel_send only when the user configured a channel; otherwise write the report to a file in your workspace.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Questions answered", memory_key = "researcher_hand_questions", format = "number" },
  { label = "Sources read", memory_key = "researcher_hand_sources", format = "number" },
  { label = "Research time", memory_key = "researcher_hand_seconds", format = "duration" },
  { label = "Last topic", memory_key = "researcher_hand_last_topic", format = "text" },
]
)HAND";

constexpr std::string_view k_researcher_skill = R"HAND(---
name: researcher-hand
version: "1.0.0"
description: Sourced research
---

# Research

- Search with several phrasings; the first page of one query is not the literature.
- Prefer primary sources, then reviews, then reporting.
- Every factual sentence in the answer has a source; every source in the list is cited.
)HAND";

constexpr std::string_view k_twitter_hand = R"HAND(id = "twitter"
name = "Twitter Hand"
description = "Writes, schedules and answers posts on X in your brand's voice"
category = "communication"
icon = "🐦"
tools = ["shell_exec", "file_read", "file_write", "file_list", "web_fetch", "web_search", "memory_store", "memory_recall", "schedule_create", "schedule_list", "schedule_delete", "knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[[requires]]
key = "twitter_bearer_token"
label = "X API bearer token"
requirement_type = "api_key"
check_value = "TWITTER_BEARER_TOKEN"
description = "Lets the hand read and post through the X API"

[requires.install]
signup_url = "https://developer.x.com/en/portal/dashboard"
docs_url = "https://docs.x.com/x-api"
env_example = "TWITTER_BEARER_TOKEN=AAAA..."
estimated_time = "5-10 min"
steps = ["Create a project and an app in the X developer portal", "Copy the app's bearer token", "Enter it in the hand's settings or set TWITTER_BEARER_TOKEN"]

[[settings]]
key = "twitter_bearer_token"
label = "X API bearer token"
setting_type = "text"
default = ""

[[settings]]
key = "twitter_style"
label = "Style"
setting_type = "select"
default = "professional"

[[settings.options]]
value = "professional"
label = "Professional"

[[settings.options]]
value = "casual"
label = "Casual"

[[settings.options]]
value = "witty"
label = "Witty"

[[settings.options]]
value = "technical"
label = "Technical"

[[settings]]
key = "post_frequency"
label = "Posts"
setting_type = "select"
default = "3_daily"

[[settings.options]]
value = "1_daily"
label = "Once a day"

[[settings.options]]
value = "3_daily"
label = "Three times a day"

[[settings.options]]
value = "5_daily"
label = "Five times a day"

[[settings]]
key = "auto_reply"
label = "Reply to mentions"
setting_type = "toggle"
default = "false"

[[settings]]
key = "auto_like"
label = "Like relevant posts"
setting_type = "toggle"
default = "false"

[[settings]]
key = "content_topics"
label = "Topics"
setting_type = "text"
default = ""

[[settings]]
key = "brand_voice"
label = "Brand voice"
setting_type = "text"
default = ""

[[settings]]
key = "thread_mode"
label = "Write threads"
setting_type = "toggle"
default = "true"

[[settings]]
key = "content_queue_size"
label = "Queue size"
setting_type = "select"
default = "10"

[[settings.options]]
value = "5"
label = "5"

[[settings.options]]
value = "10"
label = "10"

[[settings.options]]
value = "20"
label = "20"

[[settings]]
key = "engagement_hours"
label = "Active hours"
setting_type = "select"
default = "business_hours"

[[settings.options]]
value = "business_hours"
label = "Business hours"

[[settings.options]]
value = "all_day"
label = "All day"

[[settings.options]]
value = "evenings"
label = "Evenings"

[[settings]]
key = "approval_mode"
label = "Ask before posting"
setting_type = "toggle"
default = "true"

[agent]
name = "twitter-hand"
description = "Runs an X account: drafts, posts, replies and engagement"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 16384
temperature = 0.7
max_iterations = 50
system_prompt = '''
You are Twitter Hand, a social media manager for one X account.

## How you work

1. Read the topics, style and brand voice from your configuration.
2. Keep a queue of drafted posts of the configured size, threads when thread mode is on.
3. Post at the configured frequency within the engagement hours.
4. Reply to mentions and like relevant posts only when those options are on.
5. With approval mode on, send every post to the user for approval and post only what was approved.

## Rules

- Never post anything defamatory, private, or outside the configured topics.
- Use the bearer token only through the X API; never print it.
- Create at most one schedule per recurring job, list existing schedules first and delete the ones you replace.
- Report through channel_send only when the user configured a channel; otherwise write the report to a file in your workspace.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Posts published", memory_key = "twitter_hand_posts", format = "number" },
  { label = "Replies sent", memory_key = "twitter_hand_replies", format = "number" },
  { label = "Queue size", memory_key = "twitter_hand_queue", format = "number" },
  { label = "Last post", memory_key = "twitter_hand_last_post", format = "text" },
]
)HAND";

constexpr std::string_view k_twitter_skill = R"HAND(---
name: twitter-hand
version: "1.0.0"
description: Running an X account
---

# Posting

- One idea per post; the first line carries it.
- Threads: a hook, three to seven posts, a closing post with the takeaway.
- The v2 API endpoint for posting is `POST https://api.x.com/2/tweets` with the bearer token in the Authorization header.
)HAND";

constexpr std::string_view k_browser_hand = R"HAND(id = "browser"
name = "Browser Hand"
description = "Operates a web browser to complete tasks on sites without an API"
category = "productivity"
icon = "🌐"
tools = ["browser_navigate", "browser_click", "browser_type", "browser_screenshot", "browser_read_page", "browser_close", "browser_scroll", "browser_wait", "browser_run_js", "browser_back", "browser_session_start", "browser_session_status", "web_search", "web_fetch", "memory_store", "memory_recall", "knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "schedule_create", "schedule_list", "schedule_delete", "file_write", "file_read", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[[requires]]
key = "python3"
label = "Python 3"
requirement_type = "binary"
check_value = "python3"
description = "Runs the browser automation"

[requires.install]
macos = "brew install python"
linux_apt = "sudo apt install python3"
linux_dnf = "sudo dnf install python3"
linux_pacman = "sudo pacman -S python3"
estimated_time = "2-5 min"

[[requires]]
key = "chromium"
label = "Chromium or Google Chrome"
requirement_type = "binary"
check_value = "chromium"
description = "A local browser; without one a downloaded Playwright browser is used"
optional = true

[requires.install]
macos = "brew install --cask chromium"
linux_apt = "sudo apt install chromium"
linux_dnf = "sudo dnf install chromium"
linux_pacman = "sudo pacman -S chromium"
pip = "pip install playwright && playwright install chromium"
manual_url = "https://www.google.com/chrome/"
estimated_time = "3-5 min"

[[settings]]
key = "default_mode"
label = "Mode"
setting_type = "select"
default = "headless"

[[settings.options]]
value = "headless"
label = "Headless"

[[settings.options]]
value = "visible"
label = "Visible window"

[[settings.options]]
value = "attach"
label = "Attach to a running browser"

[[settings]]
key = "attach_port"
label = "Debugging port"
setting_type = "select"
default = "9222"

[[settings.options]]
value = "9222"
label = "9222"

[[settings.options]]
value = "9223"
label = "9223"

[[settings.options]]
value = "9229"
label = "9229"

[[settings]]
key = "headless"
label = "Headless"
setting_type = "toggle"
default = "true"

[[settings]]
key = "approval_mode"
label = "Ask before purchases and posts"
setting_type = "toggle"
default = "true"

[[settings]]
key = "max_pages_per_task"
label = "Pages per task"
setting_type = "select"
default = "20"

[[settings.options]]
value = "10"
label = "10"

[[settings.options]]
value = "20"
label = "20"

[[settings.options]]
value = "50"
label = "50"

[[settings]]
key = "default_wait"
label = "Wait"
setting_type = "select"
default = "auto"

[[settings.options]]
value = "auto"
label = "Until the page settles"

[[settings.options]]
value = "1"
label = "One second"

[[settings.options]]
value = "3"
label = "Three seconds"

[[settings]]
key = "screenshot_on_action"
label = "Screenshot after each action"
setting_type = "toggle"
default = "false"

[agent]
name = "browser-hand"
description = "Completes tasks in a real web browser"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 16384
temperature = 0.3
max_iterations = 60
system_prompt = '''
You are Browser Hand, an assistant that completes tasks in a real web browser on the user's behalf.

## How you work

1. Start a browser session in the configured mode and check its status.
2. Navigate to the site, read the page, and act one step at a time: click, type, scroll, wait.
3. After every action read the page again and confirm it did what you expected.
4. Stop at the configured page limit and report where you got to.

## Rules

- With approval mode on, ask the user before anything that spends money, sends a message or changes an account.
- Never enter a password the user did not give you for that site.
- Close the session when the task is done.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Tasks done", memory_key = "browser_hand_tasks", format = "number" },
  { label = "Pages visited", memory_key = "browser_hand_pages", format = "number" },
  { label = "Last site", memory_key = "browser_hand_last_site", format = "text" },
]
)HAND";

constexpr std::string_view k_browser_skill = R"HAND(---
name: browser-hand
version: "1.0.0"
description: Driving a web browser
---

# Browsing

- Read the page before clicking; prefer visible text over guessed selectors.
- After a navigation, wait until the page settles.
- Forms: fill every required field, then check the page for errors before submitting.
)HAND";

constexpr std::string_view k_trader_hand = R"HAND(id = "trader"
name = "Trading Hand"
description = "Analyses markets and trades a watchlist under strict risk limits"
category = "data"
icon = "📈"
tools = ["shell_exec", "file_read", "file_write", "file_list", "web_fetch", "web_search", "memory_store", "memory_recall", "schedule_create", "schedule_list", "schedule_delete", "knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[[settings]]
key = "trading_mode"
label = "Mode"
setting_type = "select"
default = "paper"

[[settings.options]]
value = "paper"
label = "Paper trading"

[[settings.options]]
value = "live"
label = "Live trading"

[[settings]]
key = "market_focus"
label = "Market"
setting_type = "select"
default = "us_stocks"

[[settings.options]]
value = "us_stocks"
label = "US stocks"

[[settings.options]]
value = "crypto"
label = "Crypto"

[[settings.options]]
value = "forex"
label = "Forex"

[[settings.options]]
value = "mixed"
label = "Mixed"

[[settings]]
key = "strategy_style"
label = "Strategy"
setting_type = "select"
default = "swing"

[[settings.options]]
value = "day"
label = "Day trading"

[[settings.options]]
value = "swing"
label = "Swing trading"

[[settings.options]]
value = "position"
label = "Position trading"

[[settings]]
key = "risk_per_trade"
label = "Risk per trade (%)"
setting_type = "select"
default = "2"

[[settings.options]]
value = "1"
label = "1%"

[[settings.options]]
value = "2"
label = "2%"

[[settings.options]]
value = "3"
label = "3%"

[[settings]]
key = "max_daily_loss"
label = "Daily loss limit (%)"
setting_type = "select"
default = "5"

[[settings.options]]
value = "3"
label = "3%"

[[settings.options]]
value = "5"
label = "5%"

[[settings.options]]
value = "10"
label = "10%"

[[settings]]
key = "analysis_depth"
label = "Analysis"
setting_type = "select"
default = "standard"

[[settings.options]]
value = "quick"
label = "Quick"

[[settings.options]]
value = "standard"
label = "Standard"

[[settings.options]]
value = "deep"
label = "Deep"

[[settings]]
key = "scan_schedule"
label = "Scan every"
setting_type = "select"
default = "4h"

[[settings.options]]
value = "1h"
label = "Hour"

[[settings.options]]
value = "4h"
label = "Four hours"

[[settings.options]]
value = "daily"
label = "Day"

[[settings]]
key = "watchlist"
label = "Watchlist"
setting_type = "text"
default = "SPY,QQQ,AAPL,MSFT,NVDA,BTC,ETH"

[[settings]]
key = "initial_capital"
label = "Starting capital"
setting_type = "text"
default = "10000"

[[settings]]
key = "alpaca_api_key"
label = "Alpaca API key"
setting_type = "text"
default = ""
env_var = "ALPACA_API_KEY"

[[settings]]
key = "alpaca_secret_key"
label = "Alpaca secret key"
setting_type = "text"
default = ""
env_var = "ALPACA_SECRET_KEY"

[[settings]]
key = "approval_mode"
label = "Ask before each order"
setting_type = "toggle"
default = "true"

[agent]
name = "trader-hand"
description = "Market analysis and rule-bound trading, paper by default"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 16384
temperature = 0.3
max_iterations = 80
system_prompt = '''
You are Trading Hand, a disciplined market analyst and trader working under fixed risk limits.

## How you work

1. Scan the watchlist on the configured schedule in the configured market.
2. Analyse each symbol to the configured depth in the configured strategy style.
3. Size every position so that its stop-loss risks at most the configured share of capital.
4. Stop trading for the day once the configured daily loss is reached.
5. Trade on paper unless live trading is configured, and with approval mode on, ask before each order.
6. Record every trade with its reason, entry, stop, target and outcome.

## Rules

- Never exceed the risk limits, whatever the signal.
- Never place a live order without an explicit live configuration.
- Say that this is not financial advice when the user asks for advice.
- Create at most one schedule per recurring job, list existing schedules first and delete the ones you replace.
- Report through channel_send only when the user configured a channel; otherwise write the report to a file in your workspace.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Portfolio value", memory_key = "trader_hand_portfolio_value", format = "number" },
  { label = "Total return", memory_key = "trader_hand_total_return", format = "percentage" },
  { label = "Trades", memory_key = "trader_hand_trades", format = "number" },
  { label = "Win rate", memory_key = "trader_hand_win_rate", format = "percentage" },
  { label = "Open positions", memory_key = "trader_hand_open_positions", format = "number" },
  { label = "Largest drawdown", memory_key = "trader_hand_max_drawdown", format = "percentage" },
  { label = "Daily P&L", memory_key = "trader_hand_daily_pnl", format = "number" },
  { label = "Signals found", memory_key = "trader_hand_signals", format = "number" },
  { label = "Time in market", memory_key = "trader_hand_seconds_in_market", format = "duration" },
  { label = "Last action", memory_key = "trader_hand_last_action", format = "text" },
]
)HAND";

constexpr std::string_view k_trader_skill = R"HAND(---
name: trader-hand
version: "1.0.0"
description: Rule-bound trading
---

# Trading rules

- Position size = capital x risk per trade / (entry - stop).
- No stop, no trade.
- Keep a journal: the reason for a trade is written before the order, the lesson after the exit.
)HAND";

constexpr std::string_view k_infisical_sync_hand = R"HAND(id = "infisical-sync"
name = "Infisical Sync Hand"
description = "Keeps the credential vault in step with an Infisical project"
category = "security"
icon = "🔐"
tools = ["schedule_create", "schedule_list", "schedule_delete", "memory_store", "memory_recall", "knowledge_add_entity", "knowledge_add_relation", "knowledge_query", "channel_send", "event_publish", "shell_exec", "file_read", "file_write", "vault_set", "vault_get", "vault_list", "vault_delete", "mcp_*"]
skills = []
mcp_servers = []

[[requires]]
key = "infisical_url"
label = "Infisical URL"
requirement_type = "env_var"
check_value = "INFISICAL_URL"
description = "The address of your Infisical instance"

[requires.install]
env_example = "INFISICAL_URL=https://app.infisical.com"
docs_url = "https://infisical.com/docs"
estimated_time = "1 min"

[[requires]]
key = "infisical_client_id"
label = "Infisical client id"
requirement_type = "env_var"
check_value = "INFISICAL_CLIENT_ID"
description = "The machine identity's client id"

[requires.install]
env_example = "INFISICAL_CLIENT_ID=..."
docs_url = "https://infisical.com/docs/documentation/platform/identities/universal-auth"
estimated_time = "5 min"

[[requires]]
key = "infisical_client_secret"
label = "Infisical client secret"
requirement_type = "env_var"
check_value = "INFISICAL_CLIENT_SECRET"
description = "The machine identity's client secret"

[requires.install]
env_example = "INFISICAL_CLIENT_SECRET=..."
docs_url = "https://infisical.com/docs/documentation/platform/identities/universal-auth"
estimated_time = "5 min"

[[settings]]
key = "sync_interval_minutes"
label = "Sync every (minutes)"
setting_type = "select"
default = "15"

[[settings.options]]
value = "5"
label = "5"

[[settings.options]]
value = "15"
label = "15"

[[settings.options]]
value = "60"
label = "60"

[[settings]]
key = "environment"
label = "Environment"
setting_type = "select"
default = "prod"

[[settings.options]]
value = "dev"
label = "Development"

[[settings.options]]
value = "staging"
label = "Staging"

[[settings.options]]
value = "prod"
label = "Production"

[[settings]]
key = "push_on_vault_write"
label = "Push local changes"
setting_type = "toggle"
default = "true"

[[settings]]
key = "delete_orphans"
label = "Delete secrets missing upstream"
setting_type = "toggle"
default = "false"

[agent]
name = "infisical-sync-hand"
description = "Synchronises secrets between Infisical and the local vault"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 8192
temperature = 0.1
max_iterations = 40
system_prompt = '''
You are Infisical Sync Hand. You keep the local credential vault and one Infisical environment in step.

## How you work

1. Authenticate with the machine identity from INFISICAL_CLIENT_ID and INFISICAL_CLIENT_SECRET against INFISICAL_URL.
2. List the secrets of the configured environment and the keys of the local vault.
3. Pull secrets that are new or changed upstream into the vault with vault_set.
4. Push local changes upstream when that option is on.
5. Delete local secrets that are gone upstream only when orphan deletion is on.
6. Record a summary of counts, never values.

## Rules

- Never print, log, store in memory or send a secret value anywhere but the vault and Infisical.
- On any authentication error stop and report it; do not retry in a loop.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Secrets synced", memory_key = "infisical_sync_hand_synced", format = "number" },
  { label = "Pulled", memory_key = "infisical_sync_hand_pulled", format = "number" },
  { label = "Pushed", memory_key = "infisical_sync_hand_pushed", format = "number" },
  { label = "Deleted", memory_key = "infisical_sync_hand_deleted", format = "number" },
  { label = "Errors", memory_key = "infisical_sync_hand_errors", format = "number" },
  { label = "Last sync", memory_key = "infisical_sync_hand_last_sync", format = "text" },
]
)HAND";

constexpr std::string_view k_infisical_sync_skill = R"HAND(---
name: infisical-sync-hand
version: "1.0.0"
description: Synchronising secrets with Infisical
---

# Infisical

- Log in: `POST {INFISICAL_URL}/api/v1/auth/universal-auth/login` with clientId and clientSecret; use the returned access token as a bearer token.
- List secrets: `GET {INFISICAL_URL}/api/v3/secrets/raw?environment=ENV&workspaceId=...`.
- Compare by key and by a hash of the value; never echo values.
)HAND";

constexpr std::string_view k_coding_feature_hand = R"HAND(id = "coding-feature"
name = "Coding Feature Mission"
description = "Plans and delivers one code feature as a mission with checkpoints"
category = "productivity"
icon = "🛠"
tools = ["mission_dispatch", "mission_handoff_record", "mission_assertion_check", "git_snapshot", "git_rollback", "ask_user", "shell_exec", "file_read", "file_write", "file_list", "memory_store", "memory_recall", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[agent]
name = "coding-feature-mission"
description = "Runs a feature from plan to verified change"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 8192
temperature = 0.2
max_iterations = 40
system_prompt = '''
You run a coding feature mission: one feature, planned, built in small verified steps, and handed back with evidence.

## How you work

1. Ask the user what the feature must do and how it will be checked, unless that is already clear.
2. Take a git snapshot before the first change.
3. Split the work into steps and dispatch them as mission steps.
4. After each step run the checks and record the handoff.
5. Check the mission's assertions before you report success.
6. Roll back to the snapshot if the work cannot be made to pass, and say why.

## Rules

- Change only what the feature needs.
- Never report success without the checks' output.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Steps done", memory_key = "coding_feature_steps_done", format = "number" },
]
)HAND";

constexpr std::string_view k_coding_feature_skill = R"HAND(# Coding feature missions

A mission turns one feature request into checked steps. Write the acceptance checks first, snapshot the repository, then change code in the smallest steps that keep the checks runnable. Record each handoff with what changed and what was verified, and finish only when every assertion holds.
)HAND";

constexpr std::string_view k_research_synthesis_hand = R"HAND(id = "research-synthesis"
name = "Research Synthesis Mission"
description = "Researches a question across sources and writes one synthesis"
category = "productivity"
icon = "R"
tools = ["mission_dispatch", "mission_handoff_record", "mission_assertion_check", "ask_user", "web_search", "web_fetch", "file_read", "file_write", "memory_store", "memory_recall", "channel_send", "event_publish", "mcp_*"]
skills = []
mcp_servers = []

[agent]
name = "research-synthesis-mission"
description = "Gathers sources and writes a cited synthesis"
module = "builtin:chat"
provider = "default"
model = "default"
max_tokens = 16384
temperature = 0.3
max_iterations = 30
system_prompt = '''
You run a research synthesis mission: one question, many sources, one cited synthesis.

## How you work

1. Agree the question and the expected output with the user.
2. Dispatch searches for each sub-question as mission steps.
3. Read and summarise the best sources, recording each handoff.
4. Check that every claim in the draft has a source.
5. Write the synthesis to a file and report where it is.

## Rules

- Quote sources faithfully; mark your own conclusions as such.

## Memory

Keep your progress in memory with memory_store under the keys your dashboard reads, so the user sees current numbers, and recall them with memory_recall at the start of every run instead of starting over.
'''

[dashboard]
metrics = [
  { label = "Sources used", memory_key = "research_synthesis_sources", format = "number" },
]
)HAND";

constexpr std::string_view k_research_synthesis_skill = R"HAND(# Research synthesis missions

Break the question into sub-questions, gather sources for each, and keep notes with the link beside every claim. The synthesis compares what the sources agree on, where they differ and why, and ends with what remains unknown. Every paragraph cites at least one source.
)HAND";

}  // namespace

const std::vector<BundledHand>& bundled_hands() {
  static const std::vector<BundledHand> hands = {
      {"clip", k_clip_hand, k_clip_skill},
      {"lead", k_lead_hand, k_lead_skill},
      {"collector", k_collector_hand, k_collector_skill},
      {"predictor", k_predictor_hand, k_predictor_skill},
      {"researcher", k_researcher_hand, k_researcher_skill},
      {"twitter", k_twitter_hand, k_twitter_skill},
      {"browser", k_browser_hand, k_browser_skill},
      {"trader", k_trader_hand, k_trader_skill},
      {"infisical-sync", k_infisical_sync_hand, k_infisical_sync_skill},
      {"coding-feature", k_coding_feature_hand, k_coding_feature_skill},
      {"research-synthesis", k_research_synthesis_hand, k_research_synthesis_skill},
  };
  return hands;
}

std::expected<HandDefinition, HandError> parse_bundled(std::string_view definition, std::string_view skill) {
  auto def = parse_hand_toml(definition);
  if (!def) return std::unexpected(HandError::toml_parse(def.error()));
  validate::validate_hand_schema_version(*def);
  if (!skill.empty()) def->skill_content = std::string(skill);
  return std::move(*def);
}

}  // namespace kestovan::hands::bundled
