// A found match becomes the page's selection and takes it out of the text
// box that has the keyboard, where typing would then go nowhere; the box
// takes its own selection back, again once the page has the focus, which
// may reach it after this script. A block: the script runs more than once.
{
  const give = () => {
    const box = document.activeElement;
    if (box instanceof HTMLInputElement || box instanceof HTMLTextAreaElement) {
      box.setSelectionRange(box.selectionStart, box.selectionEnd, box.selectionDirection);
    }
  };
  give();
  if (!document.hasFocus()) {
    addEventListener("focus", give, { once: true });
  }
}
