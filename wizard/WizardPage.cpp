// The script and style sheet of the NorbaNew page.
#include "wizard/WizardServer.h"

namespace wizard {

// Shows the start-up's message boxes first. Sends each event with every text
// of the page, under the page's own body type, and shows the answer's
// message boxes one after the other; a button, option or check box then
// reloads the page the process renders. While a box is up or the focus is
// handed back, leaving a field sends nothing. A field check that fails, or
// an event the process refuses, drops every event queued behind it: the
// press that left the field is not sent once its boxes are closed. A text
// over its limit is not sent: its message names the field and hands it the
// focus. A refused event shows the process's reason, then the page as the
// process has it. When the process has gone, the page says so and sends
// nothing more.
//
// As a person expects of a form: the element the server marks (the page's
// first field) has the focus on load and again once a box closes; Enter in
// a text field presses the page's forward button; Escape closes a box as
// its OK button does.
const char kPageScript[] = R"JS('use strict';
(() => {
  const form = document.getElementById('wizard');
  if (!form) return;
  const page = Number(form.dataset.page);
  const maxText = Number(form.dataset.maxText);
  const program = form.dataset.program;
  const forward = form.dataset.forward ? document.getElementById(form.dataset.forward) : null;
  const encoder = new TextEncoder();
  // The token travels in the address of each event, as in the page's own.
  const events = '/event?token=' +
                 encodeURIComponent(new URLSearchParams(location.search).get('token') || '');
  const goneText = 'NorbaNew has ended, so this page can change nothing more. ' +
                   'Run NorbaNew again and open the address it prints.';
  let chain = Promise.resolve();
  let gone = false;
  let quiet = false;
  let queued = 0;
  let droppedUpTo = 0;

  function texts() {
    const body = new URLSearchParams();
    for (const el of form.querySelectorAll('[data-text]')) body.append(el.name, el.value);
    return body;
  }

  // The first text the process would refuse for its length.
  function overLimit() {
    for (const el of form.querySelectorAll('[data-text]')) {
      if (encoder.encode(el.value).length > maxText) return el;
    }
    return null;
  }

  function labelOf(el) {
    const label = form.querySelector('label[for="' + el.id + '"]');
    return label ? label.textContent : el.id;
  }

  function post(body) {
    return fetch(events, {method: 'POST', body: body.toString(), credentials: 'omit',
                          headers: {'Content-Type': 'application/x-norbanew-event'}});
  }

  function box(title, text) {
    return new Promise((done) => {
      const dialog = document.getElementById('box');
      document.getElementById('box-title').textContent = title;
      document.getElementById('box-text').textContent = text;
      const ok = document.getElementById('box-ok');
      const before = document.activeElement;
      ok.onclick = () => dialog.close();
      // OK and Escape both close the box; the focus goes back where it was.
      dialog.onclose = () => {
        dialog.onclose = null;
        if (before && before !== document.body && before.isConnected) before.focus();
        done();
      };
      dialog.showModal();
      ok.focus();
    });
  }

  // The process has gone (ended, or its idle time ran out): the page says
  // so in a box and above the form, and takes no more input.
  async function ended() {
    droppedUpTo = queued;
    if (gone) return;
    gone = true;
    quiet = true;
    const note = document.createElement('p');
    note.id = 'ended';
    note.setAttribute('role', 'alert');
    note.textContent = goneText;
    form.before(note);
    await box(program, goneText);
    form.querySelector('fieldset.page').disabled = true;
  }

  // An event carries the texts as they stood when it happened: a field left
  // while an earlier event is still on its way is checked with what it held
  // then, not with what has been typed since.
  function send(kind, extra, reload) {
    if (gone) return chain;
    const number = ++queued;
    const long = overLimit();
    const body = texts();
    chain = chain.then(async () => {
      if (number <= droppedUpTo) return;
      if (long) {
        droppedUpTo = queued;
        quiet = true;
        await box(program, 'The text of "' + labelOf(long) + '" is longer than ' + maxText +
                  ' bytes.');
        long.focus();
        setTimeout(() => { quiet = false; }, 0);
        return;
      }
      body.append('event', kind);
      for (const [k, v] of Object.entries(extra)) body.append(k, v);
      let answer;
      try {
        answer = await post(body);
      } catch (e) {
        await ended();
        return;
      }
      const refused = answer.status === 422;
      if (!answer.ok && !refused) {
        droppedUpTo = queued;
        quiet = true;
        const why = (await answer.text()).trim();
        await box(program, why || 'NorbaNew refused the event (status ' + answer.status + ').');
        location.reload();
        return;
      }
      const result = await answer.json();
      quiet = true;
      for (const m of result.messages) await box(m.title, m.text);
      if (refused || (kind === 'leave' && result.focus)) droppedUpTo = queued;
      if ((reload && !refused) || result.page !== page) {
        location.reload();
        return;
      }
      if (result.focus) {
        const field = document.getElementById(result.focus);
        if (field) field.focus();
      }
      setTimeout(() => { quiet = false; }, 0);
    }).catch((e) => { console.error(e); quiet = false; });
    return chain;
  }

  const first = form.querySelector('[autofocus]');
  if (first) first.focus();

  const startup = document.getElementById('startup');
  if (startup) {
    chain = chain.then(async () => {
      quiet = true;
      for (const p of startup.children) await box(p.dataset.title, p.textContent);
      setTimeout(() => { quiet = false; }, 0);
    });
  }

  for (const el of form.querySelectorAll('[data-text]')) {
    el.addEventListener('blur', () => { if (!quiet) send('leave', {control: el.id}, false); });
    el.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.isComposing || !forward) return;
      e.preventDefault();
      forward.click();
    });
  }
  for (const el of form.querySelectorAll('[data-button]')) {
    el.addEventListener('click', () => send('click', {control: el.id}, true));
  }
  for (const el of form.querySelectorAll('[data-group]')) {
    el.addEventListener('change', () =>
      send('option', {control: el.dataset.group, index: el.dataset.index}, true));
  }
  for (const el of form.querySelectorAll('[data-check]')) {
    el.addEventListener('change', () => send('check', {value: el.checked ? '1' : '0'}, true));
  }
  form.addEventListener('submit', (e) => e.preventDefault());
  if (page === 9) {
    window.addEventListener('pagehide', () => {
      fetch(events, {method: 'POST', body: 'event=close', credentials: 'omit',
                     headers: {'Content-Type': 'application/x-norbanew-event'},
                     keepalive: true});
    });
  }
})();
)JS";

const char kPageStyle[] =
    R"CSS(body { font-family: "MS Sans Serif", sans-serif; font-size: 10pt; margin: 1em; }
fieldset { margin: 0.5em 0; }
fieldset.page > legend { font-weight: bold; }
.field { display: flex; gap: 0.5em; margin: 0.25em 0; }
.field label, .field .label { min-width: 18em; }
.field input { flex: 1; max-width: 30em; }
output { background: #c0c0c0; min-width: 20em; padding: 0 0.25em; }
button { margin: 0.5em 0.5em 0 0; min-width: 6em; }
dialog h2 { font-size: 10pt; margin: 0 0 0.5em 0; }
)CSS";

}  // namespace wizard
