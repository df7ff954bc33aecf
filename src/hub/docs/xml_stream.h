// One XML part read as a stream of events (start tag, text, end tag), in
// document order, with no tree: a part of tens of megabytes then costs its
// own bytes and what the events keep, not a node per tag. It reads what
// the Office parts hold the way the tree reader the parts were read with
// before did (entities and character references decoded, CDATA as text,
// line ends made "\n", white space between tags kept as text, comments,
// declarations and processing instructions passed over, text outside the
// root dropped). At the first error the reading stops: elements still open
// there get no end, so a cut or broken part keeps only what was whole
// before the break. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::docs {

// A start tag's attributes, valid while its start event runs.
class XmlAttrs {
 public:
  // The value of the first attribute of that local name (its name after
  // any prefix), or "" when there is none.
  std::string_view get(std::string_view local) const;
  bool has(std::string_view local) const;

  std::vector<std::pair<std::string_view, std::string_view>> list;
};

class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  // Asked before every event; false ends the reading there.
  virtual bool more() { return true; }
  // `name` is the tag's local name.
  virtual void start(std::string_view name, const XmlAttrs& attrs) = 0;
  // Decoded text; one run of text between tags may come in several pieces.
  virtual void text(std::string_view chars) = 0;
  virtual void end(std::string_view name) = 0;
};

void readXml(std::string_view xml, XmlEvents& events);

// The name after its prefix ("w:t" -> "t").
std::string_view localName(std::string_view name);

}  // namespace tessary::docs
