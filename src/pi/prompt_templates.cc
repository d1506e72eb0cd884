#include "pi/prompt_templates.h"

#include <fmt/format.h>

#include "base/text.h"
#include "pi/prompt_render.h"

namespace pi {

namespace {

// Sent when the caller passes an empty cross-file message; the CrossFile test expects exactly this
// text.
constexpr std::string_view kDefaultCrossFileMessage =
    "Perform cross-file impact analysis and return findings through "
    "pr_report_phase_result.";
// Limit for describeReview, counted in bytes of the already trimmed title, so a multi-byte UTF-8
// character can be split at the cut.
constexpr size_t kMaxDescriptionBytes = 200;

// "templates/overview.tmpl" -> "overview.tmpl" when it matches
// templates/*.tmpl.
std::optional<std::string_view> templateFileName(std::string_view path) {
  constexpr std::string_view kDir = "templates/";
  if (!path.starts_with(kDir) || !path.ends_with(".tmpl")) return std::nullopt;
  std::string_view name = path.substr(kDir.size());
  // Keeps subfolders out: "templates/x/y.tmpl" would give "x/y.tmpl", which holds a slash, so only
  // direct children of the folder become template names.
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  return name;
}

}  // namespace

// Keys must match the dotted paths the template refers to; a key missing from the map makes
// Execute fail, as the RenderFailures test shows.
TemplateData ToTemplateData(const scmOverviewData& d) {
  return {
      {"MR.IID", d.MR.IID},
      {"MR.Title", d.MR.Title},
      {"MR.Description", d.MR.Description},
      {"MR.SourceBranch", d.MR.SourceBranch},
      {"MR.TargetBranch", d.MR.TargetBranch},
      {"ExistingCount", d.ExistingCount},
  };
}

// Checklist is passed as a list so the template can range over it; an empty vector leaves only the
// heading.
TemplateData ToTemplateData(const scmFileData& d) {
  return {
      {"File.Path", d.File.Path},
      {"DiffText", d.DiffText},
      {"FullContent", d.FullContent},
      {"Checklist", d.Checklist},
  };
}

TemplateData ToTemplateData(const crossFilePromptData& d) {
  return {{"Message", d.Message}};
}

const LoadedTemplates& loadPromptTemplates() {
  // A function-local static is initialised once even under concurrent first
  // calls.
  static const LoadedTemplates* loaded = [] {
    // Never freed, so the reference handed out stays valid for the rest of the process.
    auto* out = new LoadedTemplates();
    for (const EmbeddedFile& file : promptTemplateFS()) {
      auto name = templateFileName(file.path);
      // Other stored files are skipped, not treated as errors.
      if (!name) continue;
      if (auto st = out->set.Add(*name, file.data); !st) {
        // Loading stops at the first failing file; since the static is built once, this error is
        // returned by every later render.
        out->err = st.error();
        break;
      }
    }
    return out;
  }();
  return *loaded;
}

base::Result<PromptMessage> renderPromptTemplate(std::string_view name,
                                                 const TemplateData& data) {
  const LoadedTemplates& templates = loadPromptTemplates();
  if (templates.err) return base::Fail(*templates.err);
  auto text = templates.set.Execute(name, data);
  // Wrapping keeps the cause and names the template, e.g. "render nope.tmpl prompt: ..." for an
  // unknown name.
  if (!text)
    return base::Fail(base::Error(
        fmt::format("render {} prompt: {}", name, text.error().message()),
        text.error()));
  PromptMessage msg;
  msg.Type = "prompt";
  // Trimming drops whitespace the template leaves at either end of its text.
  msg.Message = std::string(base::TrimSpace(*text));
  return msg;
}

std::string describeReview(const scm::Review& review) {
  std::string_view title = base::TrimSpace(review.Title);
  // A 201-byte title keeps its first 200 bytes plus "...", 203 bytes in all; exactly 200 bytes
  // comes back unchanged.
  if (title.size() > kMaxDescriptionBytes)
    return std::string(title.substr(0, kMaxDescriptionBytes)) + "...";
  return std::string(title);
}

base::Result<PromptMessage> BuildMROverviewPromptSCM(const scm::Review* review,
                                                     int64_t mrNumber,
                                                     int64_t commentCount) {
  if (review == nullptr) return base::Fail("review is required");
  scmOverviewData data;
  data.MR.IID = mrNumber;
  // Title gets the raw title, surrounding spaces included, while Description gets the trimmed and
  // shortened one.
  data.MR.Title = review->Title;
  data.MR.Description = describeReview(*review);
  data.MR.SourceBranch = review->SourceBranch;
  data.MR.TargetBranch = review->TargetBranch;
  data.ExistingCount = commentCount;
  return renderPromptTemplate("overview.tmpl", ToTemplateData(data));
}

base::Result<PromptMessage> BuildFileAnalysisPromptSCM(
    const scm::Review* review, int64_t mrNumber, std::string_view filePath,
    std::string_view diffText, std::string_view fullContent,
    const std::vector<std::string>& checklist) {
  if (review == nullptr) return base::Fail("review is required");
  scmFileData data;
  data.File.Path = std::string(filePath);
  // The request details travel inside DiffText as a header before the diff itself, using the
  // untrimmed title.
  data.DiffText = fmt::format(
      "Reviewing pull/merge request #{}.\nTitle: {}\nSource branch: {}\n"
      "Target branch: {}\n\n",
      mrNumber, review->Title, review->SourceBranch, review->TargetBranch);
  data.DiffText += diffText;
  data.FullContent = std::string(fullContent);
  data.Checklist = checklist;
  return renderPromptTemplate("file_analysis.tmpl", ToTemplateData(data));
}

PromptMessage BuildCrossFileAnalysisPrompt(std::string_view message) {
  crossFilePromptData data;
  data.Message = message.empty() ? std::string(kDefaultCrossFileMessage)
                                 : std::string(message);
  auto rendered = renderPromptTemplate("cross_file.tmpl", ToTemplateData(data));
  // On a rendering error the untrimmed message is sent as the prompt instead of failing.
  if (rendered) return *rendered;
  PromptMessage msg;
  msg.Type = "prompt";
  msg.Message = std::move(data.Message);
  return msg;
}

}  // namespace pi
