fetch('data.json', {credentials: 'include'}).catch(() => 0);
alert('hi');
confirm('sure?');
prompt('name');
print();
WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0])).catch(() => 0);
Promise.reject(new Error('rejected here'));
window.open('page.html');
