// The channels page: configured channels and WhatsApp QR pairing.
(() => {
  KestovanPages.register({
    id: 'channels',
    title: 'Channels',
    group: 'Connect',
    panels: [
      { title: 'Channels', path: '/api/channels' },
      { title: 'WhatsApp pairing', path: '/api/channels/whatsapp/qr/status' },
    ],
  });
})();
