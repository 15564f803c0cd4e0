// The seasonal theme flag and feedback against a stand-in for the maker's service.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Karvelt, VERSION } from './lib/karvelt.js';
import { Fake } from './lib/fakes.js';

describe('maker service', () => {
  let fake, k;
  before(async () => {
    fake = await Fake.start('fake_service');
    k = await Karvelt.start({ env: { KARVELT_SERVICE_URL: fake.url + '/', KARVELT_SERVICE_KEY: 'svc-key-1' } });
  });
  after(async () => { await k.stop(); await fake.stop(); });

  test('theme: 200 passes the whole object on, 404 and bad JSON give the default', async () => {
    const answer = { active_theme: 'halloween', until: '2026-11-01', extra: { a: [1, 2] } };
    await fake.script([{ method: 'GET', path: '/api/v1/theme', body: answer, times: 1 }]);
    assert.deepEqual(await k.call('check_seasonal_theme'), answer);

    const before404 = k.lines.length;
    await fake.script([{ method: 'GET', path: '/api/v1/theme', status: 404, body: 'nope', times: 1 }]);
    assert.deepEqual(await k.call('check_seasonal_theme'), { active_theme: 'standard' });
    assert.equal(k.lines.slice(before404).filter((l) => l.includes('check_seasonal_theme')).length, 0);

    await fake.script([{ method: 'GET', path: '/api/v1/theme', body: '<html>', content_type: 'text/html', times: 1 }]);
    assert.deepEqual(await k.call('check_seasonal_theme'), { active_theme: 'standard' });
    await k.waitForLine(/^\[API\] check_seasonal_theme error: /);
  });

  test('feedback: trimmed, cut to 4000 characters, with key and version', async () => {
    await fake.reset();
    await fake.script([{ method: 'POST', path: '/api/v1/feedback', status: 201, body: {}, times: 1 }]);
    const long = '  ' + 'ä'.repeat(4999) + 'Z  ';
    assert.deepEqual(await k.call('send_feedback', long, '   '), { success: true });
    const [req] = await fake.requests();
    assert.equal(req.headers['x-api-key'], 'svc-key-1');
    assert.equal(req.headers['content-type'], 'application/json');
    const body = JSON.parse(req.body);
    assert.deepEqual(Object.keys(body), ['message', 'contact_email', 'app_version']);
    assert.equal([...body.message].length, 4000);
    assert.equal(body.message, 'ä'.repeat(4000));
    assert.equal(body.contact_email, null);
    assert.equal(body.app_version, VERSION);
  });

  test('feedback: outcomes by status, and an empty message sends nothing', async () => {
    await fake.reset();
    await fake.script([
      { method: 'POST', path: '/api/v1/feedback', status: 200, body: {}, times: 1 },
      { method: 'POST', path: '/api/v1/feedback', status: 500, body: { error: 'x' }, times: 1 },
    ]);
    assert.deepEqual(await k.call('send_feedback', 'Danke!', ' dm@example.org '), { success: true });
    assert.deepEqual(await k.call('send_feedback', 'Noch was'), { success: false });
    assert.deepEqual(await k.call('send_feedback', ' \t\u00a0 '), { success: false, error: 'empty' });
    assert.deepEqual(await k.call('send_feedback', null), { success: false, error: 'empty' });
    const reqs = await fake.requests();
    assert.equal(reqs.length, 2);
    assert.equal(JSON.parse(reqs[0].body).contact_email, 'dm@example.org');
  });
});

test('unreachable service: default theme with one log line, feedback reports the error', async () => {
  const k = await Karvelt.start({ env: { KARVELT_SERVICE_URL: 'http://127.0.0.1:9' } });
  try {
    assert.deepEqual(await k.call('check_seasonal_theme'), { active_theme: 'standard' });
    await k.waitForLine(/^\[API\] check_seasonal_theme error: /);
    assert.equal(k.lines.filter((l) => l.startsWith('[API] check_seasonal_theme error')).length, 1);
    const fb = await k.call('send_feedback', 'Hallo');
    assert.equal(fb.success, false);
    assert.equal(typeof fb.error, 'string');
    assert.ok(fb.error.length > 0);
  } finally {
    await k.stop();
  }
});
