// One step of find on the page, run as the body of a function of `text`,
// `step` ("first", "next" or "previous") and `limit` in a script world of
// its own; answers {index, count, more}. The page is searched afresh on every
// step, as it is now; a match does not span elements. Empty text clears the
// marks.
const state = (globalThis.twkFind ??= {index: -1});
if (!text) {
  state.index = -1;
  CSS.highlights.delete("twk-find");
  CSS.highlights.delete("twk-find-current");
  return {index: 0, count: 0};
}
const pattern = new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "giu");
const shown = new Map();
const isShown = (element) => {
  if (!shown.has(element)) {
    shown.set(element, !element.closest("script, style, noscript, template") &&
                           element.checkVisibility({visibilityProperty: true}));
  }
  return shown.get(element);
};
const ranges = [];
const walker = document.createTreeWalker(document.body ?? document.documentElement,
                                         NodeFilter.SHOW_TEXT);
for (let node; ranges.length < limit && (node = walker.nextNode());) {
  if (!node.parentElement || !isShown(node.parentElement)) {
    continue;
  }
  for (const match of node.data.matchAll(pattern)) {
    const range = new Range();
    range.setStart(node, match.index);
    range.setEnd(node, match.index + match[0].length);
    ranges.push(range);
    if (ranges.length >= limit) {
      break;
    }
  }
}
const count = ranges.length;
if (count === 0) {
  state.index = -1;
} else if (step === "next") {
  state.index = state.index < 0 ? 0 : (state.index + 1) % count;
} else if (step === "previous") {
  state.index = state.index < 0 ? count - 1 : (((state.index - 1) % count) + count) % count;
} else {
  state.index = 0;
}
CSS.highlights.delete("twk-find-current");
if (count === 0) {
  CSS.highlights.delete("twk-find");
  getSelection().removeAllRanges();
  return {index: 0, count: 0};
}
CSS.highlights.set("twk-find", new Highlight(...ranges));
const current = new Highlight(ranges[state.index]);
current.priority = 1;
CSS.highlights.set("twk-find-current", current);
ranges[state.index].startContainer.parentElement.scrollIntoView({block: "nearest"});
// As in a browser, the match is the page's selection, to copy from.
getSelection().removeAllRanges();
getSelection().addRange(ranges[state.index]);
return {index: state.index + 1, count, more: count >= limit};
