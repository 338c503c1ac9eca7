#include "standin/pages/page_style.h"

namespace standin {
namespace {

const char* kSharedStyle =
    "body{font-family:sans-serif;max-width:64rem;margin:0 auto;padding:0 .75rem;"
    "color:#1b1b1b;line-height:1.35}\n"
    "table{border-collapse:collapse;margin:.4rem 0 1rem;max-width:100%}\n"
    "th,td{border-bottom:1px solid #ddd;padding:.2rem .4rem;text-align:left;vertical-align:top}\n"
    // Outside text may be one long word and must still fit a phone; the
    // page's own figures and words wrap only between words.
    "td{overflow-wrap:anywhere}\n"
    ".num{white-space:nowrap}\n"
    ".raw{overflow-wrap:anywhere}\n"
    "th{font-weight:600}\n"
    // A heading may hold a name from outside, one word as long as a line.
    "h1{overflow-wrap:anywhere}\n"
    ".charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,26rem),1fr));"
    "gap:0 2rem}\n"
    ".charts>section{min-width:0}\n"
    ".charts>.wide{grid-column:1/-1;display:grid;"
    "grid-template-columns:repeat(auto-fit,minmax(min(100%,26rem),1fr));gap:0 2rem}\n"
    ".wide>h2{grid-column:1/-1}\n"
    ".wide>div{min-width:0}\n"
    "figure.chart{margin:0}\n"
    "svg{width:100%;height:auto;display:block}\n"
    "svg text{font-size:11px;fill:#333}\n"
    "svg .ylabel{text-anchor:end}\n"
    "svg .xlabel{text-anchor:end}\n"
    "svg .xtick{text-anchor:middle}\n"
    "svg .xtick.last{text-anchor:end}\n"
    "svg .none{text-anchor:middle;fill:#888}\n"
    "svg .grid{stroke:#ddd;stroke-width:1}\n"
    "svg .line{fill:none;stroke-width:1.6}\n"
    "svg .over{fill-opacity:1;stroke:#000;stroke-width:.6}\n"
    "svg .overlabel{font-size:9px;text-anchor:end;fill:#000}\n"
    "figcaption,caption{font-size:.85rem;color:#555;text-align:left}\n"
    ".note{font-size:.85rem;color:#555}\n"
    "nav{margin:.6rem 0;font-size:.9rem}\n"
    // A label beside a long figure does not fit a phone: each row becomes
    // the label with its figures below.
    "@media (max-width:40rem){.stack,.stack tbody,.stack tr,.stack th,.stack td{display:block}"
    ".stack th{border:0;padding-bottom:0}}\n";

}  // namespace

std::string PageStart(std::string_view title, std::string_view style) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" +
         std::string(title) + "</title>\n<style>\n" + kSharedStyle + std::string(style) +
         "</style>\n</head><body>\n";
}

}  // namespace standin
