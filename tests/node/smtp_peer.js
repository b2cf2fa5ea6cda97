// An SMTP server for the mail tests: listens on a loopback port of its own choosing, prints
// the port on the first line of standard output, and appends one JSON line per event (an AUTH
// attempt or a delivered message) to the file named by the settings. A delivered message is
// also read by mailparser, as mail readers read it, and recorded under "parsed".
//
// Settings (JSON in the environment variable SMTP_PEER):
//   host      address to listen on (loopback)
//   out       file for the event lines
//   key, cert PEM files for STARTTLS; without them STARTTLS is not offered
//   auth      offer AUTH (PLAIN, LOGIN unless authMethods says which)
//   authMethods  the AUTH mechanisms offered, e.g. ["LOGIN"]
//   users     {"name": "password"} accepted by AUTH
//   scripted  instead of smtp-server, a bare dialogue for replies smtp-server never gives:
//             {"ehlo": [reply lines], "starttls": reply line}; every AUTH is accepted
'use strict';
const fs = require('fs');
const net = require('net');

const cfg = JSON.parse(process.env.SMTP_PEER || '{}');
const record = (event) => fs.appendFileSync(cfg.out, JSON.stringify(event) + '\n');

if (cfg.scripted) {
  const script = cfg.scripted;
  const server = net.createServer((sock) => {
    let buf = '';
    let data = null;  // collecting DATA
    let from = null;
    const to = [];
    sock.write('220 scripted ESMTP\r\n');
    sock.on('error', () => {});
    sock.on('data', (chunk) => {
      buf += chunk.toString('utf8');
      for (let nl; (nl = buf.indexOf('\r\n')) >= 0;) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 2);
        if (data !== null) {
          if (line === '.') {
            record({ event: 'message', from, to, user: null, secure: false, data: data.join('') });
            data = null;
            sock.write('250 queued\r\n');
          } else {
            data.push((line.startsWith('..') ? line.slice(1) : line) + '\r\n');
          }
          continue;
        }
        const verb = line.split(' ')[0].toUpperCase();
        if (verb === 'EHLO') sock.write(script.ehlo.join('\r\n') + '\r\n');
        else if (verb === 'HELO') sock.write('250 scripted\r\n');
        else if (verb === 'STARTTLS') sock.write(script.starttls + '\r\n');
        else if (verb === 'AUTH') {
          record({ event: 'auth', method: line.split(' ')[1], secure: false });
          sock.write('235 accepted\r\n');
        } else if (verb === 'MAIL') { from = line; sock.write('250 ok\r\n'); }
        else if (verb === 'RCPT') { to.push(line); sock.write('250 ok\r\n'); }
        else if (verb === 'DATA') { data = []; sock.write('354 go on\r\n'); }
        else if (verb === 'QUIT') { sock.end('221 bye\r\n'); }
        else sock.write('502 unknown\r\n');
      }
    });
  });
  server.listen(0, cfg.host || '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
  });
  return;
}

const { SMTPServer } = require('smtp-server');
const { simpleParser } = require('mailparser');

// What a mail reader makes of the message: decoded header texts and body.
async function parse(raw) {
  const m = await simpleParser(raw);
  const from = m.from && m.from.value[0];
  return {
    subject: m.subject,
    text: m.text,
    from: from ? { name: from.name, address: from.address } : null,
    date: m.date ? m.date.toISOString() : null,
    messageId: m.messageId || null,
    headerNames: [...m.headers.keys()],
    contentType: m.headers.get('content-type') || null,
    transferEncoding: m.headers.get('content-transfer-encoding') || null,
  };
}

const disabled = [];
if (!cfg.key) disabled.push('STARTTLS');
if (!cfg.auth) disabled.push('AUTH');

const server = new SMTPServer({
  secure: false,
  key: cfg.key ? fs.readFileSync(cfg.key) : undefined,
  cert: cfg.cert ? fs.readFileSync(cfg.cert) : undefined,
  disabledCommands: disabled,
  authMethods: cfg.authMethods || ['PLAIN', 'LOGIN'],
  authOptional: true,
  allowInsecureAuth: true,
  logger: false,
  onAuth(auth, session, cb) {
    record({ event: 'auth', method: auth.method, user: auth.username, secure: !!session.secure });
    const users = cfg.users || {};
    if (Object.prototype.hasOwnProperty.call(users, auth.username) &&
        users[auth.username] === auth.password) {
      return cb(null, { user: auth.username });
    }
    return cb(new Error('Invalid username or password'));
  },
  onData(stream, session, cb) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', async () => {
      const raw = Buffer.concat(chunks);
      let parsed = null;
      try {
        parsed = await parse(raw);
      } catch (err) {
        parsed = { error: err.message };
      }
      record({
        event: 'message',
        from: session.envelope.mailFrom && session.envelope.mailFrom.address,
        to: session.envelope.rcptTo.map((r) => r.address),
        user: session.user || null,
        secure: !!session.secure,
        helo: session.hostNameAppearsAs,
        data: raw.toString('utf8'),
        parsed,
      });
      cb();
    });
  },
});
server.on('error', (err) => process.stderr.write(`smtp peer: ${err.message}\n`));
server.listen(0, cfg.host || '127.0.0.1', () => {
  process.stdout.write(`${server.server.address().port}\n`);
});
