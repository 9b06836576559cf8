// The page's own elements, and the status line at its foot.

export const $ = (id) => document.getElementById(id);

// Says `text` in the status line, as an error or not.
export function say(text, isError = false) {
  const footer = $('message');
  footer.textContent = text;
  footer.classList.toggle('error', isError);
}
