// The stored prompt templates and their rendering, below the public builders
// of prompt_templates.h. The set is parsed once, on first use, and shared
// read-only afterwards; all functions are thread-safe.
#ifndef ORVIK_PI_PROMPT_RENDER_H_
#define ORVIK_PI_PROMPT_RENDER_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pi/rpc_client.h"
#include "pi/text_template.h"

namespace pi {

// One file of the templates folder as stored in the executable at build time
// ("templates/overview.tmpl", ...).
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};
std::span<const EmbeddedFile> promptTemplateFS();

struct scmAdapter {
  int64_t IID = 0;
  std::string Title;
  std::string Description;
  std::string SourceBranch;
  std::string TargetBranch;
};

struct scmOverviewData {
  scmAdapter MR;
  int64_t ExistingCount = 0;
};

struct scmFileAdapter {
  std::string Path;
};

struct scmFileData {
  scmFileAdapter File;
  std::string DiffText;
  std::string FullContent;
  std::vector<std::string> Checklist;
};

struct crossFilePromptData {
  std::string Message;
};

TemplateData ToTemplateData(const scmOverviewData& d);
TemplateData ToTemplateData(const scmFileData& d);
TemplateData ToTemplateData(const crossFilePromptData& d);

struct LoadedTemplates {
  TemplateSet set{"prompts"};
  std::optional<base::Error> err;
};

// The set "prompts" built from every stored "templates/*.tmpl", file names as
// template names, with the parse error if one failed. Parsed on first call.
const LoadedTemplates& loadPromptTemplates();

// Renders template `name` and wraps the trimmed text in a prompt message.
base::Result<PromptMessage> renderPromptTemplate(std::string_view name,
                                                 const TemplateData& data);

}  // namespace pi

#endif  // ORVIK_PI_PROMPT_RENDER_H_
