'use strict';
// Logging in on the kitchen and counter pages (with a password, or with a
// device token the page was opened with: #token=...), the writes made as
// the logged-in person (docs/api.md), the line that shows the server's
// answer, and the chime. The session lives in an HttpOnly cookie that this
// script never sees; every write carries the X-Orderboard-Request header,
// which another site's page cannot add.

const REQUEST_HEADER = 'X-Orderboard-Request';

// A device token in the address (#token=...), taken out of it at once so
// that it stays neither in the address bar nor in the history; "" when
// there is none.
function takeDeviceToken() {
  const match = /(?:^#|&)token=([^&]*)/.exec(window.location.hash);
  if (!match) return '';
  window.history.replaceState(null, '', window.location.pathname + window.location.search);
  return decodeURIComponent(match[1]);
}

class Session {
  // onChange(user) whenever the person logs in or out (user null: nobody).
  constructor(onChange) {
    this.user = null;
    this.onChange = onChange || (() => {});
    // notice(text, ok): what the page should say (a refused device token,
    // a session that ended); set by wireSessionControls.
    this.notice = () => {};
    this.deviceToken = takeDeviceToken();
    // Each time the event stream is back, the session is asked again, so a
    // page never shows a login the server no longer has.
    document.addEventListener('orderboard-connected', () => this.refresh());
  }

  set(user) {
    if (user === this.user) return;
    this.user = user;
    this.onChange(user);
  }

  // The server's word on this page's session: logged in, or the login form
  // with why the session ended. A device token from the address logs in
  // first. One question at a time, so that an older answer never
  // overwrites a newer one.
  refresh() {
    return this.inTurn(() => this.ask());
  }

  // Runs step (async) after every step before it: logins, logouts and
  // questions about the session answer in the order they were asked.
  inTurn(step) {
    const result = (this.turn || Promise.resolve()).then(step);
    this.turn = result.catch(() => {});
    return result;
  }

  async ask() {
    if (this.deviceToken) {
      const token = this.deviceToken;
      this.deviceToken = '';
      const result = await this.post('/api/login', { token });
      if (result.ok) {
        this.set(result.body.user);
        return;
      }
      if (result.status === 0) this.deviceToken = token;  // server away: try again on reconnect
      else this.notice(`device token refused: ${result.body.error}`, false);
    }
    try {
      const response = await fetch('/api/session', { cache: 'no-store', headers: { [REQUEST_HEADER]: '1' } });
      if (!response.ok) return;
      const answer = await response.json();
      this.set(answer.user);
      if (answer.user === null && answer.ended) this.notice(`session ended: ${answer.ended}`, false);
    } catch (error) {
      // The server is away; the feed shows that. Keep what we knew.
    }
  }

  // POST body as JSON; {ok, status, body} with the server's JSON answer (or
  // {error} for a failure without one). A 401 means the session is over.
  async post(path, body) {
    let response;
    try {
      response = await fetch(path, {
        method: 'POST',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json', [REQUEST_HEADER]: '1' },
        body: JSON.stringify(body),
      });
    } catch (error) {
      return { ok: false, status: 0, body: { error: 'no connection to the server' } };
    }
    let answer;
    try {
      answer = await response.json();
    } catch (error) {
      answer = { error: `status ${response.status}` };
    }
    if (response.status === 401 && path !== '/api/login') {
      this.set(null);
      this.refresh();  // says why the session ended
    }
    return { ok: response.ok, status: response.status, body: answer };
  }

  logIn(user, password) {
    return this.inTurn(async () => {
      const result = await this.post('/api/login', { user, password });
      if (result.ok) this.set(result.body.user);
      return result;
    });
  }

  logOut() {
    return this.inTurn(async () => {
      const result = await this.post('/api/logout', {});
      this.set(null);
      return result;
    });
  }
}

function sessionElement(tag, attributes, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === 'text') node.textContent = value;
    else if (value === true) node.setAttribute(name, '');
    else node.setAttribute(name, value);
  }
  node.append(...children);
  return node;
}

// Adds the login button, login form, user name and logout button to the
// header's #session box; both pages share this one copy of them.
function addSessionControls() {
  const field = (id, name, type, autocomplete) => sessionElement('input', {
    id, name, type, autocomplete, placeholder: name, 'aria-label': name, required: true,
  });
  document.getElementById('session').append(
    sessionElement('button', { type: 'button', id: 'login-open', class: 'login-open', text: 'Log in' }),
    sessionElement('form', { id: 'login-form', class: 'login-form', hidden: true }, [
      field('login-user', 'user', 'text', 'username'),
      field('login-password', 'password', 'password', 'current-password'),
      sessionElement('button', { type: 'submit', text: 'Log in' }),
    ]),
    sessionElement('span', { id: 'logged-in', class: 'logged-in', hidden: true }, [
      sessionElement('span', { id: 'user-name' }),
      ' ',
      sessionElement('button', { type: 'button', id: 'logout', text: 'Log out' }),
    ]));
}

// The header's login form, user name and logout button, added to the page
// and wired to session; answer(text, ok) shows outcomes.
function wireSessionControls(session, answer) {
  addSessionControls();
  const form = document.getElementById('login-form');
  const open = document.getElementById('login-open');
  const loggedIn = document.getElementById('logged-in');
  const userName = document.getElementById('user-name');
  const show = (user) => {
    loggedIn.hidden = user === null;
    if (user !== null) form.hidden = true;
    open.hidden = user !== null || !form.hidden;
    userName.textContent = user || '';
    document.body.classList.toggle('logged-in', user !== null);
  };
  open.addEventListener('click', () => {
    form.hidden = false;
    open.hidden = true;
    document.getElementById('login-user').focus();
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const password = document.getElementById('login-password');
    const result = await session.logIn(document.getElementById('login-user').value, password.value);
    password.value = '';
    if (result.ok) {
      form.hidden = true;
      answer(`logged in as ${result.body.user}`, true);
    } else {
      answer(result.body.error, false);
    }
  });
  document.getElementById('logout').addEventListener('click', async () => {
    await session.logOut();
    answer('logged out', true);
  });
  // A session the server ended (or a device token it refused): the login
  // form, open, and the reason.
  session.notice = (text, ok) => {
    show(session.user);
    if (session.user === null) {
      form.hidden = false;
      open.hidden = true;
    }
    answer(text, ok);
  };
  return show;
}

// The line under the header with the server's answer to the last action.
function answerLine() {
  const node = document.getElementById('answer');
  return (text, ok) => {
    node.textContent = text;
    node.dataset.ok = ok ? 'yes' : 'no';
  };
}

// A short chime, once the person has switched sound on (browsers play
// sound only after a gesture on the page). The choice is remembered in
// this browser under key: a page opened with sound on plays from the first
// touch or key on it. button (optional: a customer screen has none) shows
// and switches the choice; its data-chimes counts the chimes played.
class Chime {
  constructor(button, key) {
    this.button = button;
    this.key = key;
    this.context = null;
    if (remembered(key) === 'on') this.open();
    if (button) {
      button.dataset.chimes = '0';
      button.addEventListener('click', () => this.toggle());
    }
    this.show();
  }

  open() {
    this.context = new AudioContext();
    // Started without a gesture, the context waits for one.
    const wake = () => this.context?.resume();
    for (const name of ['pointerdown', 'keydown']) document.addEventListener(name, wake, { once: true, capture: true });
  }

  toggle() {
    if (this.context) {
      this.context.close();
      this.context = null;
    } else {
      this.open();
    }
    remember(this.key, this.context ? 'on' : null);
    this.show();
  }

  show() {
    if (!this.button) return;
    const on = this.context !== null;
    this.button.textContent = on ? 'sound on' : 'sound off';
    this.button.setAttribute('aria-pressed', on ? 'true' : 'false');
  }

  play() {
    if (!this.context) return;
    const at = this.context.currentTime;
    const tone = this.context.createOscillator();
    const gain = this.context.createGain();
    tone.frequency.setValueAtTime(880, at);
    tone.frequency.setValueAtTime(1320, at + 0.12);
    gain.gain.setValueAtTime(0.2, at);
    gain.gain.exponentialRampToValueAtTime(0.001, at + 0.35);
    tone.connect(gain).connect(this.context.destination);
    tone.start(at);
    tone.stop(at + 0.35);
    if (this.button) this.button.dataset.chimes = String(Number(this.button.dataset.chimes) + 1);
  }
}
