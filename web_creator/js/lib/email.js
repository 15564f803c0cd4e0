// Whether a contact address can be answered: empty (no address given) or
// something@host.tld without blanks, brackets or separators.
export function plausibleEmail(text) {
  const s = String(text ?? '').trim();
  return s === '' || /^[^\s@<>(),;:"]+@[^\s@<>(),;:".]+(\.[^\s@<>(),;:".]+)*\.[^\s@<>(),;:".\d]{2,}$/.test(s);
}
