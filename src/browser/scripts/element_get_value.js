// The value of the first element the selector matches; '' when none matches, the element has no
// value or the value is empty.
(selector) => document.querySelector(selector)?.value || ''
