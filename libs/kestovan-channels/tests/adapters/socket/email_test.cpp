#include <gtest/gtest.h>

#include "adapters/adapter_io.hpp"
#include "adapters/email/email_adapter.hpp"
#include "adapters/email/mail_transport.hpp"
#include "adapters/email/mime.hpp"
#include "support/chat_servers.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kestovan::channels::adapters {
namespace {

using testing::AdapterIo;
using testing::text_of;

TEST(EmailMime, DecodesHeadersAndEncodedWords) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words"},
      {"=?utf-8?Q?caf=C3=A9_au?= lait", "café au lait"},
      {"=?UTF-8?B?w6l0w6k=?= =?UTF-8?B?IQ==?=", "été!"},
      {"=?iso-8859-1?q?Gr=FC=DFe?=", "Grüße"},
      {"a =?utf-8?q?b?=  c", "a b  c"},
      {"=?utf-8?x?bad?=", "=?utf-8?x?bad?="},
      {"=?broken", "=?broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::decode_encoded_words(c.raw), c.decoded) << c.raw;

  auto msg = mail::parse_message(
      "SUBJECT: =?utf-8?q?Hallo?=\r\n  again\r\nFrom: \xe9t\xe9 <a@b.org>\r\nMessage-ID: <id@x>\r\n\r\nbody\r\n");
  ASSERT_TRUE(msg);
  EXPECT_EQ(mail::get_header(msg->headers, "subject"), "Hallo again");
  EXPECT_EQ(mail::get_header(msg->headers, "From"), "été <a@b.org>");
  EXPECT_EQ(mail::get_header(msg->headers, "Cc"), std::nullopt);
  EXPECT_FALSE(mail::parse_message(""));
}

TEST(EmailMime, ChoosesTheTextBody) {
  struct Case {
    std::string name;
    std::string source;
    std::string body;
  };
  const std::string alt = "--in\r\nContent-Type: text/plain\r\n\r\ninner\r\n--in--";
  const std::vector<Case> cases = {
      {"quoted-printable latin-1",
       "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "Gr=FC=DFe, long =\r\nline\r\n",
       "Grüße, long line\r\n"},
      {"base64 utf-8", "Content-Transfer-Encoding: base64\r\n\r\nw6l0\r\nw6k=\r\n", "été"},
      {"bad base64", "Content-Transfer-Encoding: base64\r\n\r\n!!!\r\n", ""},
      {"plain and html",
       "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\nContent-Type: text/html\r\n\r\n"
       "<p>hi</p>\r\n--b1\r\nContent-Type: TEXT/PLAIN; charset=utf-8\r\n\r\nhi there\r\n--b1--\r\n",
       "hi there"},
      {"html and attachment",
       "Content-Type: multipart/mixed; boundary=b2\r\n\r\n--b2\r\nContent-Type: text/html\r\n\r\n<b>x</b>\r\n--b2\r\n"
       "Content-Type: application/pdf\r\n\r\n%PDF\r\n--b2--\r\n",
       "<b>x</b>"},
      {"nested alternative taken raw",
       "Content-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\nContent-Type: multipart/alternative; "
       "boundary=in\r\n\r\n" +
           alt + "\r\n--outer--\r\n",
       alt},
  };
  for (const auto& c : cases) {
    auto msg = mail::parse_message(c.source);
    ASSERT_TRUE(msg) << c.name;
    EXPECT_EQ(mail::body_text(*msg), c.body) << c.name;
  }
}

TEST(EmailRules, AddressesSubjectsAndSenders) {
  EXPECT_EQ(mail::extract_email_addr(" Ann Lee < ann@x.org > "), "ann@x.org");
  EXPECT_EQ(mail::extract_email_addr("ann@x.org"), "ann@x.org");
  EXPECT_EQ(mail::extract_email_addr(" a>b<c "), "a>b<c");
  EXPECT_EQ(mail::extract_email_addr(""), "");
  EXPECT_EQ(mail::strip_agent_tag("[coder]  Fix the build"), "Fix the build");
  EXPECT_EQ(mail::strip_agent_tag("[coder]"), "");
  EXPECT_EQ(mail::strip_agent_tag(" [open tag "), "[open tag");
  EXPECT_EQ(mail::strip_agent_tag("Re: [coder] x"), "Re: [coder] x");

  struct Case {
    std::vector<std::string> allowed;
    std::string address;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {{}, "any@x.org", true},
      {{"ann@x.org"}, "ann@x.org", true},
      {{"ANN@X.org"}, "ann@x.org", true},
      {{"ann@x.org"}, "evil-ann@x.org", false},
      {{"ann@x.org"}, "ann@x.org.evil.com", false},
      {{"@x.org"}, "bob@x.org", true},
      {{"@x.org"}, "bob@evil-x.org", false},
      {{""}, "bob@x.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_allowed(c.allowed, c.address), c.admitted) << c.address;

  EXPECT_EQ(mail::search_uids("* SEARCH 17 3 42\r\n", 50), (std::vector<std::string>{"17", "3", "42"}));
  EXPECT_EQ(mail::search_uids("* SEARCH\r\n", 50).size(), 0u);
  EXPECT_EQ(mail::search_uids("* SEARCH 1 2 3\r\n", 2).size(), 2u);
}

TEST(EmailReply, SubjectsAndReplyContext) {
  EmailAdapter adapter("imap", 993, "smtp", 587, "bot@example.org", "pw", 30, {}, {});
  adapter.reply_contexts()->put("ann@x.org", ReplyCtx{"Re: Hello", "<m1@x.org>"});
  struct Case {
    std::string to;
    std::string text;
    std::string subject;
    std::string body;
    bool in_reply_to;
  };
  const std::vector<Case> cases = {
      {"ann@x.org", "Thanks", "Subject: Re: Re: Hello", "Thanks\r\n", true},
      {"new@x.org", "Hi", "Subject: Kestovan Reply", "Hi\r\n", false},
      {"ann@x.org", "Subject: Weekly report\n\nAll done", "Subject: Weekly report", "All done\r\n", true},
      {"new@x.org", "Subject: Only a line\nbody", "Subject: Kestovan Reply", "Subject: Only a line\r\nbody\r\n", false},
      {"new@x.org", "Subject:x\n\ny", "Subject: Kestovan Reply", "Subject:x\r\n\r\ny\r\n", false},
      // A line break in a chosen subject cannot add a header.
      {"new@x.org", "Subject: a\rBcc: evil@x.org\n\nz", "Subject: a Bcc: evil@x.org", "z\r\n", false},
  };
  for (const auto& c : cases) {
    auto m = adapter.build_reply(c.to, c.text, "Tue, 29 Dec 2026 05:40:18 +0000");
    ASSERT_TRUE(m) << c.text;
    EXPECT_NE(m->find("\r\n" + c.subject + "\r\n"), std::string::npos) << *m;
    EXPECT_TRUE(m->ends_with("\r\n\r\n" + c.body)) << *m;
    EXPECT_EQ(m->find("In-Reply-To: <m1@x.org>\r\n") != std::string::npos, c.in_reply_to) << c.text;
    EXPECT_EQ(m->find("\r\nBcc:"), std::string::npos);
  }
  auto bad_to = adapter.build_reply("not an address", "x", "d");
  ASSERT_FALSE(bad_to);
  EXPECT_TRUE(bad_to.error().starts_with("Invalid recipient email 'not an address': "));
  EmailAdapter no_sender("imap", 993, "smtp", 587, "bot", "pw", 30, {}, {});
  EXPECT_TRUE(no_sender.build_reply("a@x.org", "x", "d").error().starts_with("Invalid sender email 'bot': "));
  // Long text goes out whole, in base64 when it is not plain ASCII.
  auto big = adapter.build_reply("a@x.org", std::string(100000, 'y') + "é", "d");
  ASSERT_TRUE(big);
  EXPECT_NE(big->find("Content-Transfer-Encoding: base64"), std::string::npos);
}

// Real servers: dovecot on a maildir over TLS and an SMTP sink, trusted through our own
// certificate.
struct EmailServers : ::testing::Test {
  kestovan::test::TempDir dir;
  kestovan::test::TestCertificate cert = kestovan::test::make_test_certificate(dir.path());
  kestovan::test::EnvGuard trust{"SSL_CERT_FILE", cert.cert.string()};
  AdapterIo io;
};

TEST_F(EmailServers, UnseenMailBecomesAMessageAndTheReplyKeepsTheThread) {
  kestovan::test::DovecotServer imap(dir.path(), cert, "bot@example.org", "secret");
  kestovan::test::SmtpSink smtp(dir.path(), cert, false, "bot@example.org", "secret");
  ASSERT_TRUE(imap.ready());
  ASSERT_TRUE(smtp.ready());
  imap.deliver(
      "From: Ann <ann@x.org>\r\nTo: bot@example.org\r\nSubject: [coder] Hello\r\nMessage-ID: <m1@x.org>\r\n\r\n"
      "  Please look.  \r\n");
  imap.deliver("From: eve@evil.org\r\nSubject: spam\r\nMessage-ID: <m2@evil.org>\r\n\r\nbuy\r\n");

  EmailAdapter adapter("localhost", imap.port(), "localhost", smtp.port(), "bot@example.org", "secret", 0, {},
                       {"ann@x.org"});
  auto stream = io.run(adapter.start());
  ASSERT_TRUE(stream);
  auto m = io.next(*stream);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel, ChannelType(ChannelType::Kind::Email));
  EXPECT_EQ(m->sender.platform_id, "ann@x.org");
  EXPECT_EQ(m->platform_message_id, "<m1@x.org>");
  EXPECT_EQ(text_of(*m), "Subject: Hello\n\nPlease look.");
  EXPECT_FALSE(m->is_group);

  auto sent = io.run(adapter.send(m->sender, content::Text{"Looked: fine."}));
  ASSERT_TRUE(sent) << sent.error();
  const auto mail = smtp.message(1);
  EXPECT_NE(mail.find("Subject: Re: [coder] Hello"), std::string::npos) << mail;
  EXPECT_NE(mail.find("In-Reply-To: <m1@x.org>"), std::string::npos);
  EXPECT_NE(mail.find("Looked: fine."), std::string::npos);
  io.run(adapter.stop());
  io.drain(*stream);
  EXPECT_EQ(imap.seen_count(), 2u);  // the refused sender's mail too
}

TEST_F(EmailServers, ImplicitTlsSubmissionAndFailures) {
  kestovan::test::SmtpSink smtps(dir.path(), cert, true, "bot@example.org", "secret");
  ASSERT_TRUE(smtps.ready());
  mail::SmtpSubmission direct{.host = "localhost",
                              .port = smtps.port(),
                              .implicit_tls = true,
                              .username = "bot@example.org",
                              .password = base::SecretText("secret"),
                              .from = "bot@example.org",
                              .to = "a@x.org",
                              .payload = "Subject: t\r\n\r\nbody\r\n"};
  ASSERT_TRUE(mail::smtp_send(direct));
  EXPECT_NE(smtps.message(1).find("body"), std::string::npos);

  kestovan::test::SmtpSink smtp(dir.path(), cert, false, "bot@example.org", "secret");
  ASSERT_TRUE(smtp.ready());
  EmailAdapter no_server("localhost", 1, "localhost", kestovan::test::free_loopback_port(), "bot@example.org", "secret",
                         30, {}, {});
  auto refused = io.run(no_server.send(ChannelUser{"a@x.org", "a", std::nullopt}, content::Text{"x"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("SMTP send failed: ")) << refused.error();
  kestovan::test::LogCapture logs("channels");
  EmailAdapter ok("localhost", 1, "localhost", smtp.port(), "bot@example.org", "secret", 30, {}, {});
  ASSERT_TRUE(io.run(ok.send(ChannelUser{"a@x.org", "a", std::nullopt}, content::Image{"http://x/y.png", {}})));
  EXPECT_NE(smtp.message(1).find("(Unsupported content type)"), std::string::npos);
  EXPECT_TRUE(logs.has("warning Unsupported email content type for a@x.org"));
}

TEST_F(EmailServers, PollErrorsAreLoggedAndStopEndsTheTask) {
  kestovan::test::DovecotServer imap(dir.path(), cert, "bot@example.org", "secret");
  ASSERT_TRUE(imap.ready());
  kestovan::test::LogCapture logs("channels");
  // The refused login comes last: after a failure dovecot holds back every further login from
  // the address for seconds, which only the later ones would sit out.
  auto account = mail::ImapAccount{"localhost", imap.port(), "bot@example.org", base::SecretText("secret")};
  auto none = mail::fetch_unseen_emails(account, {"Missing", "INBOX"});
  ASSERT_TRUE(none) << none.error() << imap.log();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(logs.has("warning IMAP SELECT failed, skipping folder folder=Missing")) << logs.text();
  EXPECT_TRUE(logs.has("debug No unseen emails folder=INBOX"));

  auto unreachable = mail::fetch_unseen_emails(
      mail::ImapAccount{"localhost", kestovan::test::free_loopback_port(), "u", base::SecretText("p")}, {"INBOX"});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("IMAP connect failed: ")) << unreachable.error();

  EmailAdapter adapter("localhost", imap.port(), "localhost", 1, "bot@example.org", "secret", 3600, {}, {});
  auto stream = io.run(adapter.start());
  io.run(adapter.stop());
  EXPECT_EQ(io.drain(*stream), 0u);
  EXPECT_TRUE(logs.has("info Email adapter shutting down"));

  account.password = base::SecretText("wrong");
  auto failed = mail::fetch_unseen_emails(account, {"INBOX"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("IMAP login failed: ")) << failed.error();
  EXPECT_NE(failed.error().find("; AUTH=PLAIN also failed: "), std::string::npos);
}

}  // namespace
}  // namespace kestovan::channels::adapters
